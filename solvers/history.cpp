/*
 * Keeps the trapezoidal companion history of a circuit's linear capacitors, inductors and their
 * couplings, and the on/off flags of its piecewise-linear diodes, both read once from the graph
 * and the device pool. A step takes its history injections from rhs, solves, then passes the
 * accepted state to update. Both share a per-h plan that plan_fixed_step rebuilds only for a new h
 * or entry count. TR-BDF2 stages use rhs_trbdf2, and flat/from_flat carry the history through
 * snapshots. DiodeEventState turns solved states into diode flags and mask bits.
 */
#include "solvers/history.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <string>

#include "circuit/magnetics.hpp"
#include "circuit/pool.hpp"

namespace solver {

namespace {

inline double node_v(const Eigen::VectorXd& x, std::int32_t n) noexcept {
    return n >= 0 ? x[static_cast<Eigen::Index>(n)] : 0.0;
}

// Bitwise equality: unlike ==, +0 and -0 differ. The quiet NaN planned_h_ starts with equals no
// positive h, so the first rhs or update always plans.
inline bool same_bits(double a, double b) noexcept {
    std::uint64_t ua, ub;
    std::memcpy(&ua, &a, sizeof ua);
    std::memcpy(&ub, &b, sizeof ub);
    return ua == ub;
}

void check_length(const Eigen::VectorXd& x, std::int64_t expected, const char* where) {
    if (x.size() != expected)
        throw std::invalid_argument(
            fmt::format("{}: state vector has {} entries but the circuit has {}", where, x.size(), expected));
}

}  // namespace

// ---- HistoryState ---------------------------------------------------------------------------------------

HistoryState::HistoryState(const topology::Graph& graph, const pwl::DevicePool& pool) {
    // Couplings added pair by pair are judged here, once the set is complete: a pair never coupled has k = 0,
    // and a set whose inductance matrix is indefinite makes every run grow without bound.
    models::require_realisable_couplings(graph, pool, "HistoryState");
    const std::size_t n = pool.state_size(graph);
    // State indices are stored as int32, so a larger state is refused before any entry is built.
    if (n > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max()))
        throw std::invalid_argument(fmt::format("HistoryState: state size {} is too large", n));
    state_size = static_cast<std::int32_t>(n);
    for (const topology::Branch& b : graph.branches) {
        // Only linear passive branches the pool holds as capacitor or inductor get an entry. A
        // capacitor has no current index (-1); an inductor takes its branch-current index.
        if (b.kind != topology::BranchKind::PassiveLinear || !pool.contains(b.id)) continue;
        const pwl::StoredKind k = pool.kind_of(b.id);
        if (k == pwl::StoredKind::Capacitor) {
            entries.push_back(HistoryEntry{b.id, b.node_a, b.node_b, kCapacitor, -1, 0.0, 0.0,
                                           pool.capacitor_params(b.id).C});
        } else if (k == pwl::StoredKind::Inductor) {
            entries.push_back(HistoryEntry{b.id, b.node_a, b.node_b, kInductor,
                                           pool.branch_var_id_for_inductor(b.id, graph), 0.0, 0.0,
                                           pool.inductor_params(b.id).L});
        }
    }
    // Gives entries.size() when the coupled branch has no entry; such couplings are kept, and
    // rhs_trbdf2 and plan_fixed_step skip them.
    auto position = [this](std::int32_t branch_id) -> std::uint64_t {
        for (std::size_t i = 0; i < entries.size(); ++i)
            if (entries[i].branch_id == branch_id) return i;
        return entries.size();
    };
    for (const pwl::InductorCoupling& c : pool.inductor_couplings) {
        couplings.push_back(HistoryCoupling{pool.branch_var_id_for_inductor(c.branch_a, graph),
                                            pool.branch_var_id_for_inductor(c.branch_b, graph),
                                            position(c.branch_a), position(c.branch_b), c.L_a, c.L_b, c.k});
    }
}

inline void HistoryState::check_state_length(const Eigen::VectorXd& x, const char* where) const {
    if (x.size() != state_size) [[unlikely]]
        check_length(x, state_size, where);
}

// The capacitor injection 2C/h·v_prev + i_prev becomes C/(h/2)·v_prev, and the inductor's v_prev +
// (2L/h)·i_prev becomes L/(h/2)·i_prev. That is backward Euler over h/2 with the matrix of h.
void HistoryState::start_backward_euler_half_step() noexcept {
    for (HistoryEntry& e : entries) {
        if (e.kind == kInductor)
            e.v_prev = 0.0;
        else
            e.i_prev = 0.0;
    }
}

void HistoryState::take_backward_euler_terms(const Eigen::VectorXd& x, double h) {
    check_state_length(x, "HistoryState::take_backward_euler_terms");
    for (HistoryEntry& e : entries) {
        // A capacitor's current becomes C·(v − v_prev)/(h/2): with C = 1 µF, h = 1 µs, v_prev = 0
        // and v = 1 V, i_prev = 2 A.
        const double v = node_v(x, e.node_a) - node_v(x, e.node_b);
        if (e.kind == kInductor)
            e.v_prev = v;
        else
            e.i_prev = (v - e.v_prev) * (2.0 * e.value / h);
    }
}

void HistoryState::reset() noexcept {
    for (HistoryEntry& e : entries) e.v_prev = e.i_prev = 0.0;
}

void HistoryState::init_from_state(const Eigen::VectorXd& x) {
    check_state_length(x, "HistoryState::init_from_state");
    // Treats x as a state at rest: capacitors hold their voltage with no current, inductors their
    // current with no voltage.
    for (HistoryEntry& e : entries) {
        if (e.kind == kCapacitor) {
            e.v_prev = node_v(x, e.node_a) - node_v(x, e.node_b);
            e.i_prev = 0.0;
        } else {
            e.v_prev = 0.0;
            e.i_prev = x[e.current_index];
        }
    }
}

void HistoryState::rhs(double h, Eigen::VectorXd& out) {
    // !(h > 0.0) also catches a NaN h. Afterwards, resize suffices: the plan zeroes its unnamed
    // rows and assigns each named row before adding to it.
    if (entries.empty() || !(h > 0.0)) {
        out.setZero(state_size);
        return;
    }
    plan_fixed_step(h);
    out.resize(state_size);
    rhs_planned(out.data());
}

void HistoryState::rhs_trbdf2(double h, const Eigen::VectorXd& x_gamma, Eigen::VectorXd& out) const {
    out.setZero(state_size);
    if (entries.empty() || !(h > 0.0)) return;
    check_state_length(x_gamma, "HistoryState::rhs_trbdf2");
    const double k1 = kTrBdf2K1;
    const double k2 = kTrBdf2K2;
    for (const HistoryEntry& e : entries) {
        if (e.kind == kCapacitor) {
            const double v_g = node_v(x_gamma, e.node_a) - node_v(x_gamma, e.node_b);
            // Stage current c = (k1·v_g + k2·v_prev)·(−C/h): with C = 1 µF, h = 1 µs, v_g = 1 V
            // and v_prev = 0, c ≈ 4.121 A, taken from node a's row and added to node b's.
            const double c = (k1 * v_g + k2 * e.v_prev) * (-e.value / h);
            if (e.node_a >= 0) out[e.node_a] -= c;
            if (e.node_b >= 0) out[e.node_b] += c;
        } else {
            out[e.current_index] += (k1 * x_gamma[e.current_index] + k2 * e.i_prev) * (-e.value / h);
        }
    }
    const std::size_t ne = entries.size();
    for (const HistoryCoupling& c : couplings) {
        if (c.entry_a >= ne || c.entry_b >= ne) continue;
        // A negative k counts as uncoupled and k above 1 as 1. m = √(L_a·L_b)·k/h feeds each
        // coil's current row from the other coil's currents.
        const double kc = c.k < 0.0 ? 0.0 : std::min(1.0, c.k);
        const double m = std::sqrt(c.L_a * c.L_b) * kc / h;
        out[c.current_index_a] -= (k1 * x_gamma[c.current_index_b] + k2 * entries[c.entry_b].i_prev) * m;
        out[c.current_index_b] -= (k2 * entries[c.entry_a].i_prev + k1 * x_gamma[c.current_index_a]) * m;
    }
}

void HistoryState::update(const Eigen::VectorXd& x, double h) {
    if (!(h > 0.0)) return;
    check_state_length(x, "HistoryState::update");
    // Keep the plan at h: the next rhs of a fixed-step run uses the same length.
    plan_fixed_step(h);
    // Planning at h keeps update_planned's 2C/h equal to this step's. With C = 1 µF, h = 1 µs,
    // v_prev = 0, i_prev = 0 and an end voltage of 1 V, the new current is (1 − 0)·2 − 0 = 2 A.
    update_planned(x.data());
}

bool HistoryState::planned_for(double h) const noexcept {
    // Re-plans only for a new h or entry count, so C or L edited in place keep the constants
    // planned before.
    return same_bits(planned_h_, h) && planned_entries_ == entries.size();
}

void HistoryState::plan_fixed_step(double h) {
    if (planned_for(h)) return;
    planned_h_ = h;
    planned_entries_ = entries.size();
    planned_caps_.clear();
    planned_inductors_.clear();
    planned_couplings_.clear();
    planned_zero_rows_.clear();
    std::vector<bool>& written = plan_written_;
    written.assign(static_cast<std::size_t>(state_size), false);
    // True the first time a row is named.
    const auto first = [&written](std::int32_t row) {
        if (row < 0) return false;
        const bool was = written[static_cast<std::size_t>(row)];
        written[static_cast<std::size_t>(row)] = true;
        return !was;
    };
    const std::size_t ne = entries.size();
    for (std::size_t k = 0; k < ne; ++k) {
        const HistoryEntry& e = entries[k];
        if (e.kind == kCapacitor) {
            // Records whether this capacitor is the first term naming each node row, so
            // rhs_planned_written assigns it and adds later ones: of two capacitors on node 2,
            // only the earlier gets true.
            const bool first_a = first(e.node_a);
            const bool first_b = first(e.node_b);
            planned_caps_.push_back(PlannedCapacitor{k, e.node_a, e.node_b, 2.0 * e.value / h, first_a, first_b});
        } else {
            // With L = 1 mH and h = 1 µs, g = 5e-4 and 1/g = 2000. The current row is marked
            // because the inductor term always assigns it.
            const double g = h / (2.0 * e.value);
            (void)first(e.current_index);
            planned_inductors_.push_back(PlannedInductor{k, e.node_a, e.node_b, e.current_index, g, 1.0 / g});
        }
    }
    for (const HistoryCoupling& c : couplings) {
        if (c.entry_a >= ne || c.entry_b >= ne) continue;
        // k is clamped into [0, 1], giving g = 2M/h; coupling terms only add and mark no row.
        const double M = std::clamp(c.k, 0.0, 1.0) * std::sqrt(c.L_a * c.L_b);
        planned_couplings_.push_back(PlannedCoupling{c.entry_a, c.entry_b, c.current_index_a, c.current_index_b,
                                                     2.0 * M / h});
    }
    // Rows no term names are zeroed by rhs_planned on every call and left alone by
    // rhs_planned_written.
    for (std::int32_t row = 0; row < state_size; ++row)
        if (!written[static_cast<std::size_t>(row)]) planned_zero_rows_.push_back(row);
}

std::vector<double> HistoryState::flat() const {
    std::vector<double> out;
    // Two values per entry, v_prev then i_prev, in entry order; from_flat reads the same layout.
    out.reserve(2 * entries.size());
    for (const HistoryEntry& e : entries) {
        out.push_back(e.v_prev);
        out.push_back(e.i_prev);
    }
    return out;
}

void HistoryState::from_flat(const std::vector<double>& values) {
    // The length is checked before any write, so a refused vector leaves the history as it was.
    if (values.size() != 2 * entries.size())
        throw std::invalid_argument("HistoryState::from_flat: expected " + std::to_string(2 * entries.size()) +
                                    " values (2 per dynamic device) but got " + std::to_string(values.size()) +
                                    " — this snapshot belongs to a different circuit.");
    for (std::size_t i = 0; i < entries.size(); ++i) {
        entries[i].v_prev = values[2 * i];
        entries[i].i_prev = values[2 * i + 1];
    }
}

// ---- DiodeEventState ------------------------------------------------------------------------------------

DiodeEventState::DiodeEventState(const topology::Graph& graph, const pwl::DevicePool& pool) {
    std::uint64_t p = 0;
    // p counts every Switch branch, diode or not: a diode's bit is its position among them in
    // graph order, and width_ is their total. Switches S, D, S give bit 1 and width 3.
    for (const topology::Branch& b : graph.branches) {
        if (b.kind != topology::BranchKind::Switch) continue;
        if (pool.contains(b.id) && pool.kind_of(b.id) == pwl::StoredKind::Diode) {
            const pwl::DiodeParams& d = pool.diode_params(b.id);
            entries_.push_back(DiodeEventEntry{b.id, p, b.node_a, b.node_b, d.g_on, d.g_off, d.V_th, false});
            max_node_ = std::max<std::int64_t>(max_node_, std::max(b.node_a, b.node_b));
        }
        ++p;
    }
    width_ = p;
}

void DiodeEventState::reset() noexcept {
    for (DiodeEventEntry& e : entries_) e.on = false;
}

topology::SwitchStateMask DiodeEventState::apply_to_mask() const {
    topology::SwitchStateMask m(width_);
    for (const DiodeEventEntry& e : entries_)
        if (e.on) m.set(e.bit, true);
    return m;
}

topology::SwitchStateMask DiodeEventState::diode_bit_mask() const {
    topology::SwitchStateMask m(width_);
    for (const DiodeEventEntry& e : entries_) m.set(e.bit, true);
    return m;
}

bool DiodeEventState::update_from_solution(const Eigen::VectorXd& x) {
    // A state that reaches the highest diode node skips every per-diode length check.
    const bool short_state = max_node_ >= x.size();
    bool changed = false;
    for (DiodeEventEntry& e : entries_) {
        // A state too short for some diode: the flags before it are still re-decided, then the refusal names it.
        if (short_state) [[unlikely]] {
            const Eigen::Index hi = std::max(e.anode, e.cathode);
            if (hi >= x.size())
                throw std::invalid_argument(fmt::format(
                    "DiodeEventState::update_from_solution: state vector has {} entries, diode branch {} needs node "
                    "{}",
                    x.size(), e.branch_id, hi));
        }
        const bool next = decide(e, x.data());
        changed |= (next != e.on);
        e.on = next;
    }
    return changed;
}

std::vector<bool> DiodeEventState::on_bits() const {
    std::vector<bool> bits;
    save_on_bits(bits);
    return bits;
}

void DiodeEventState::restore_on_bits(const std::vector<bool>& bits) {
    // Size checked before any flag is written.
    if (bits.size() != entries_.size())
        throw std::invalid_argument("DiodeEventState::restore_on_bits: size mismatch — expected " +
                                    std::to_string(entries_.size()) + ", got " + std::to_string(bits.size()));
    for (std::size_t i = 0; i < entries_.size(); ++i) entries_[i].on = bits[i];
}

// ---- mask composition and commutation timing ------------------------------------------------------------

topology::SwitchStateMask compose_switch_mask(const topology::SwitchStateMask& base,
                                              const topology::SwitchStateMask& source,
                                              const topology::SwitchStateMask& select) {
    // The schedule's mask is combined word by word with the diode masks: widths must agree.
    topology::check_mask_width(base, select.num_switches, "compose_switch_mask");
    topology::check_mask_width(source, select.num_switches, "compose_switch_mask");
    topology::SwitchStateMask out(base.num_switches);
    const std::uint64_t* b = base.words();
    const std::uint64_t* s = source.words();
    const std::uint64_t* m = select.words();
    std::uint64_t* o = out.words();
    // Set select bits take source, clear ones take base: base 1010, source 0101 and select 0011
    // give 1001.
    for (std::uint64_t i = 0; i < out.num_words; ++i) o[i] = (m[i] & s[i]) | (~m[i] & b[i]);
    return out;
}

double commutation_crossing_time(double t0, double t1, double y0, double y1) noexcept {
    // Same signs, or values closer than the smallest normal double (both zero included), give t1.
    // A zero y0 with a nonzero y1 passes on and gives t0.
    if (y0 * y1 > 0.0 || std::fabs(y0 - y1) < std::numeric_limits<double>::min()) return t1;
    // For example, t0 = 0, t1 = 1, y0 = −1 and y1 = 3 give tc = 0.25.
    const double tc = t0 + y0 / (y0 - y1) * (t1 - t0);
    // A NaN sample cannot be located in the step; its end is the conservative answer.
    if (std::isnan(tc)) return t1;
    // Kept within [t0, t1] when rounding pushes the interpolation past an end.
    return std::min(std::max(tc, t0), t1);
}

}  // namespace solver
