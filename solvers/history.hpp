#pragma once
// Trapezoidal companion history of linear capacitors and inductors, the on/off bookkeeping of the
// piecewise-linear diodes, and the two helpers that combine diode flags with a schedule's mask.
#include <cstddef>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include <Eigen/Core>

#include "circuit/topology.hpp"

namespace pwl {
class DevicePool;
}

namespace solver {

// History modes shared by every device history: 0 trapezoidal, 1 the BDF2 stage of TR-BDF2.
inline constexpr int kModeTrapezoidal = 0;
inline constexpr int kModeBdf2 = 1;
// γ = 2 − √2 and the BDF2 history constants of TR-BDF2.
inline constexpr double kSqrt2 = 1.4142135623730951;
inline constexpr double kTrBdf2Gamma = 2.0 - kSqrt2;
inline constexpr double kTrBdf2K1 = -((1.0 - kTrBdf2Gamma) / kTrBdf2Gamma + 1.0) / (1.0 - kTrBdf2Gamma);  // ≈ -4.1213203
inline constexpr double kTrBdf2K2 = 1.0 / kSqrt2;           // = (1 - γ)/γ ≈ 0.7071068
inline constexpr double kTrBdf2StageCoeff = 2.0 + kSqrt2;   // BDF2 companion coefficient times h

struct HistoryEntry {
    std::int32_t branch_id = -1;
    std::int32_t node_a = -1;
    std::int32_t node_b = -1;
    std::int32_t kind = 0;           // StoredKind value: 3 Capacitor, 4 Inductor
    std::int32_t current_index = -1; // state index of an inductor's current; -1 for a capacitor
    double v_prev = 0.0;
    double i_prev = 0.0;
    double value = 0.0;              // C or L
};

struct HistoryCoupling {
    std::int32_t current_index_a = -1;
    std::int32_t current_index_b = -1;
    std::uint64_t entry_a = 0;       // position in entries; entries.size() when absent
    std::uint64_t entry_b = 0;
    double L_a = 0.0, L_b = 0.0, k = 0.0;
};

class HistoryState {
public:
    static constexpr std::int32_t kCapacitor = 3;
    static constexpr std::int32_t kInductor = 4;

    std::int32_t state_size = 0;
    std::vector<HistoryEntry> entries;
    std::vector<HistoryCoupling> couplings;

    HistoryState() = default;
    HistoryState(const topology::Graph& graph, const pwl::DevicePool& pool);

    void reset() noexcept;
    void init_from_state(const Eigen::VectorXd& x);
    // Trapezoidal history injections for a step of length h, added to the step's source vector b (planned for h
    // first, see plan_fixed_step).
    void rhs(double h, Eigen::VectorXd& out);
    // Injections of the BDF2 stage; x_gamma is the state at the intermediate point, the history still holds
    // the step-start values.
    void rhs_trbdf2(double h, const Eigen::VectorXd& x_gamma, Eigen::VectorXd& out) const;
    // After a step of length h ending in x; nothing when h <= 0.
    void update(const Eigen::VectorXd& x, double h);
    // Drops the terms only the trapezoidal rule carries (each capacitor's current, each inductor's voltage): the
    // next rhs(h, ·) and update(·, h) then make a backward-Euler step of h/2, with the step matrix of h.
    void start_backward_euler_half_step() noexcept;
    // After start_backward_euler_half_step and a solve of step h from the state the history holds, ending in x:
    // takes that step's capacitor currents and inductor voltages as the trapezoidal terms at the state the history
    // still holds, which does not move.
    void take_backward_euler_terms(const Eigen::VectorXd& x, double h);

    std::vector<double> flat() const;
    void from_flat(const std::vector<double>& values);

    // The entries split by kind with their constants at h, so that a run of steps of length h divides nothing and
    // branches on no entry's kind: rhs(h, out) and update(x, h) go through rhs_planned and update_planned, which a
    // fixed-step run may also call directly (out and x have state_size entries). Both re-plan when their h changes;
    // the plan holds for the entries' values at the call. Nothing when already planned for h.
    void plan_fixed_step(double h);
    void rhs_planned(double* out) const noexcept {
        for (const std::int32_t row : planned_zero_rows_) out[row] = 0.0;
        rhs_planned_written(out);
    }
    // The rows some history term writes; the others keep what they hold (a fixed-step run without timed sources
    // zeroes them once instead of on every step).
    void rhs_planned_written(double* out) const noexcept {
        const HistoryEntry* E = entries.data();
        // The first term of a row is written over it as 0 ± term, which is what adding it to a zeroed row gives.
        for (const PlannedCapacitor& c : planned_caps_) {
            const HistoryEntry& e = E[c.entry];
            const double I = c.cap * e.v_prev + e.i_prev;
            if (c.a >= 0) out[c.a] = (c.first_a ? 0.0 : out[c.a]) - I;
            if (c.b >= 0) out[c.b] = (c.first_b ? 0.0 : out[c.b]) + I;
        }
        for (const PlannedInductor& l : planned_inductors_) {
            const HistoryEntry& e = E[l.entry];
            out[l.current] = 0.0 + (l.g * e.v_prev + e.i_prev) * l.inv_g;
        }
        for (const PlannedCoupling& c : planned_couplings_) {
            out[c.current_a] += c.g * E[c.entry_b].i_prev;
            out[c.current_b] += c.g * E[c.entry_a].i_prev;
        }
    }
    void update_planned(const double* x) noexcept {
        HistoryEntry* E = entries.data();
        for (const PlannedCapacitor& c : planned_caps_) {
            HistoryEntry& e = E[c.entry];
            const double v = (c.a >= 0 ? x[c.a] : 0.0) - (c.b >= 0 ? x[c.b] : 0.0);
            e.i_prev = (v - e.v_prev) * c.cap - e.i_prev;
            e.v_prev = v;
        }
        for (const PlannedInductor& l : planned_inductors_) {
            HistoryEntry& e = E[l.entry];
            e.v_prev = (l.a >= 0 ? x[l.a] : 0.0) - (l.b >= 0 ? x[l.b] : 0.0);
            e.i_prev = x[l.current];
        }
    }

private:
    void check_state_length(const Eigen::VectorXd& x, const char* where) const;

    // Whether the plan was made for this h (bit for bit) and the present entries.
    bool planned_for(double h) const noexcept;
    double planned_h_ = std::numeric_limits<double>::quiet_NaN();
    std::size_t planned_entries_ = 0;
    std::vector<bool> plan_written_;  // scratch of plan_fixed_step, kept so a new h allocates nothing

    struct PlannedCapacitor {
        std::size_t entry;
        std::int32_t a, b;
        double cap;  // 2C/h
        bool first_a, first_b;  // the first history term of its row
    };
    struct PlannedInductor {
        std::size_t entry;
        std::int32_t a, b, current;
        double g, inv_g;  // h/(2L) and its reciprocal
    };
    struct PlannedCoupling {
        std::size_t entry_a, entry_b;
        std::int32_t current_a, current_b;
        double g;  // 2M/h
    };
    std::vector<PlannedCapacitor> planned_caps_;
    std::vector<PlannedInductor> planned_inductors_;
    std::vector<PlannedCoupling> planned_couplings_;
    std::vector<std::int32_t> planned_zero_rows_;  // rows no history term writes
};

// Rounding, relative to its node voltages, within which a diode's voltage agrees with either flag.
inline constexpr double kDiodeFlagNoise = 64.0 * std::numeric_limits<double>::epsilon();
// The same for ordering the threshold crossings of one step: a network that off conductances hold (a floating
// bridge link) carries the factorisation's rounding amplified far beyond kDiodeFlagNoise (1e-11 of the node
// voltages is common), and crossings that agree to this are one instant (the two diodes of a bridge pair).
inline constexpr double kCrossingNoise = 1e-9;

// Where between two solutions (0 at the first, 1 at the second) an off diode's voltage less its threshold, y0 then
// y1, reaches zero by linear interpolation (0 when it was past it already), and that fraction's uncertainty when the
// voltages are known to kCrossingNoise times m0 and m1 (such as |V(anode)| + |V(cathode)|).
struct ThresholdCrossing {
    double s, err;
};
inline ThresholdCrossing threshold_crossing(double y0, double y1, double m0, double m1) noexcept {
    if (!(y0 < 0.0) || !(y1 > y0)) return {0.0, 0.0};
    const double d = y1 - y0;
    return {-y0 / d, kCrossingNoise * (m0 * std::fabs(y1) + m1 * std::fabs(y0)) / (d * d)};
}

struct DiodeEventEntry {
    std::int32_t branch_id = -1;
    std::uint64_t bit = 0;
    std::int32_t anode = -1;
    std::int32_t cathode = -1;
    double g_on = 0.0, g_off = 0.0, V_th = 0.0;
    bool on = false;
};

class DiodeEventState {
public:
    DiodeEventState() = default;
    DiodeEventState(const topology::Graph& graph, const pwl::DevicePool& pool);

    std::uint64_t width() const noexcept { return width_; }
    std::size_t size() const noexcept { return entries_.size(); }
    bool empty() const noexcept { return entries_.empty(); }
    const std::vector<DiodeEventEntry>& entries() const noexcept { return entries_; }
    const DiodeEventEntry* data() const noexcept { return entries_.data(); }

    void reset() noexcept;
    // The diodes' own bits: width() bits, set where a diode is on.
    topology::SwitchStateMask apply_to_mask() const;
    // Writes each diode's bit of `mask` (width() bits) from its flag; the other bits stay as the schedule set them.
    void overlay(topology::SwitchStateMask& mask) const noexcept {
        for (const DiodeEventEntry& e : entries_) mask.set(e.bit, e.on);
    }
    // Which bits belong to diodes.
    topology::SwitchStateMask diode_bit_mask() const;
    // Re-decides every flag from the solved state (asymmetric rule: an on diode stays on while v·g_on > 0,
    // an off diode turns on once v >= V_th). True when any flag changed.
    bool update_from_solution(const Eigen::VectorXd& x);

    // The first entry whose flag x contradicts (an on diode carrying reverse current, an off diode above V_th)
    // by more than `rel_noise` times |V(anode)| + |V(cathode)|, the rounding that the difference of its node
    // voltages carries; size() when none does. On the boundary (within that margin) either flag agrees.
    std::size_t first_contradicted(const Eigen::VectorXd& x, double rel_noise = 0.0) const noexcept {
        for (std::size_t j = 0; j < entries_.size(); ++j)
            if (contradicts(entries_[j], entries_[j].on, x.data(), rel_noise)) return j;
        return entries_.size();
    }
    void set_on(std::size_t j, bool on) noexcept { entries_[j].on = on; }
    // Whether x contradicts `on` as entry j's flag, as first_contradicted judges it.
    bool contradicts_flag(std::size_t j, bool on, const double* x, double rel_noise) const noexcept {
        return contradicts(entries_[j], on, x, rel_noise);
    }
    // Whether x agrees with every flag of `bits` (entry order), or of `word` (bit j for entry j, at most 64
    // entries), as first_contradicted judges it; the flags held are not read.
    bool agrees_with(const double* x, const std::vector<bool>& bits, double rel_noise) const noexcept {
        if (bits.size() != entries_.size()) return false;
        for (std::size_t j = 0; j < entries_.size(); ++j)
            if (contradicts(entries_[j], bits[j], x, rel_noise)) return false;
        return true;
    }
    bool agrees_with_word(const double* x, std::uint64_t word, double rel_noise) const noexcept {
        for (std::size_t j = 0; j < entries_.size(); ++j)
            if (contradicts(entries_[j], ((word >> j) & 1u) != 0, x, rel_noise)) return false;
        return true;
    }

    // The flags as a word, bit j for entry j (at most 64 entries), and back.
    std::uint64_t on_word() const noexcept {
        std::uint64_t w = 0;
        for (std::size_t j = 0; j < entries_.size(); ++j) w |= std::uint64_t{entries_[j].on} << j;
        return w;
    }
    void restore_on_word(std::uint64_t w) noexcept {
        for (std::size_t j = 0; j < entries_.size(); ++j) entries_[j].on = ((w >> j) & 1u) != 0;
    }
    // The mask bits below 64 of the diodes that are on.
    std::uint64_t on_switch_bits() const noexcept {
        std::uint64_t w = 0;
        for (const DiodeEventEntry& e : entries_)
            if (e.bit < 64) w |= std::uint64_t{e.on} << e.bit;
        return w;
    }
    // update_from_solution for a state that holds every diode's nodes, also giving on_switch_bits() and on_word()
    // afterwards: at most 64 entries whose bits are all below 64, with nd == size() (a fixed-step run's regular
    // steps, which check both once). `flags` must come in as on_word(): a change is told by comparing with it.
    bool update_from_solution_small(const double* x, std::size_t nd, std::uint64_t& switch_bits,
                                    std::uint64_t& flags) noexcept {
        std::uint64_t w = 0, f = 0;
        DiodeEventEntry* E = entries_.data();
        for (std::size_t j = 0; j < nd; ++j) {
            const std::uint64_t next = decide(E[j], x);
            E[j].on = next != 0;
            w |= next << E[j].bit;
            f |= next << j;
        }
        const bool changed = f != flags;
        switch_bits = w;
        flags = f;
        return changed;
    }

    // After a re-decision that turned several diodes on at once (off in `before`, on now): keeps on only those
    // whose threshold crossing, interpolated between the pass's start x0 and its solution x, comes first (up to
    // the rounding of their node voltages), and puts the others back off. Each pass decides from one solution, so
    // diodes crossing at different instants inside it would otherwise turn on together, and a pair that both
    // conduct stays consistent though the later one would never have crossed once the earlier one conducts: it is
    // re-decided from the next pass. True when it put any back. `before` holds one flag per entry.
    bool defer_later_turn_ons(const double* x0, const double* x, const std::vector<bool>& before) {
        return defer_later_turn_ons_by(x0, x, [&](std::size_t j) { return static_cast<bool>(before[j]); });
    }
    // The same with `before` as a word (bit j for entry j, at most 64 entries).
    bool defer_later_turn_ons_word(const double* x0, const double* x, std::uint64_t before) {
        return defer_later_turn_ons_by(x0, x, [=](std::size_t j) { return ((before >> j) & 1u) != 0; });
    }

    std::vector<bool> on_bits() const;
    void save_on_bits(std::vector<bool>& bits) const {
        // Same content as clearing and appending; a vector that already has the size is not reshaped.
        const std::size_t n = entries_.size();
        if (bits.size() != n) {
            bits.clear();
            bits.resize(n);
        }
        for (std::size_t i = 0; i < n; ++i) bits[i] = entries_[i].on;
    }
    void restore_on_bits(const std::vector<bool>& bits);

    // update_from_solution_small on a step's first pass, which also hands on_crossing(j, y0, y1) every diode
    // whose crossing quantity (its voltage less V_th while off) changes sign from the step start x0 to x, before
    // re-deciding its flag: the commutation candidates.
    template <class OnCrossing>
    bool first_pass_small(const double* x0, const double* x, std::size_t nd, std::uint64_t& switch_bits,
                          std::uint64_t& flags, OnCrossing&& on_crossing) {
        std::uint64_t w = 0, f = 0;
        DiodeEventEntry* E = entries_.data();
        for (std::size_t j = 0; j < nd; ++j) {
            DiodeEventEntry& e = E[j];
            const double v = voltage(e, x);
            const double shift = e.on ? 0.0 : e.V_th;
            const double y0 = voltage(e, x0) - shift;
            const double y1 = v - shift;
            if (!(y0 * y1 >= 0.0)) [[unlikely]]
                on_crossing(j, y0, y1);
            const std::uint64_t next = e.on ? (v * e.g_on > 0.0) : (v >= e.V_th);
            e.on = next != 0;
            w |= next << e.bit;
            f |= next << j;
        }
        const bool changed = f != flags;
        switch_bits = w;
        flags = f;
        return changed;
    }

private:
    template <class WasOn>
    bool defer_later_turn_ons_by(const double* x0, const double* x, WasOn&& was_on) {
        // Only diodes clearly past their threshold take part: one that sits on it up to rounding (a dead end at
        // V_th 0) agrees with either flag, and its crossing instant says nothing. It keeps the flag it was given.
        const auto crossed = [&](std::size_t j) {
            const DiodeEventEntry& e = entries_[j];
            return e.on && !was_on(j) && voltage(e, x) - e.V_th > kDiodeFlagNoise * node_magnitude(e, x);
        };
        std::size_t turned = 0;
        for (std::size_t j = 0; j < entries_.size() && turned < 2; ++j) turned += crossed(j);
        if (turned < 2) return false;
        // The earliest crossing's latest bound; every crossing whose earliest bound lies past it goes back.
        double first_late = std::numeric_limits<double>::infinity();
        for (std::size_t j = 0; j < entries_.size(); ++j)
            if (crossed(j)) {
                const ThresholdCrossing c = turn_on_crossing(entries_[j], x0, x);
                first_late = std::min(first_late, c.s + c.err);
            }
        bool deferred = false;
        for (std::size_t j = 0; j < entries_.size(); ++j)
            if (crossed(j)) {
                const ThresholdCrossing c = turn_on_crossing(entries_[j], x0, x);
                if (c.s - c.err > first_late) {
                    entries_[j].on = false;
                    deferred = true;
                }
            }
        return deferred;
    }
    static ThresholdCrossing turn_on_crossing(const DiodeEventEntry& e, const double* x0, const double* x) noexcept {
        return threshold_crossing(voltage(e, x0) - e.V_th, voltage(e, x) - e.V_th, node_magnitude(e, x0),
                                  node_magnitude(e, x));
    }
    static double node_magnitude(const DiodeEventEntry& e, const double* x) noexcept {
        return (e.anode >= 0 ? std::fabs(x[e.anode]) : 0.0) + (e.cathode >= 0 ? std::fabs(x[e.cathode]) : 0.0);
    }
    static bool contradicts(const DiodeEventEntry& e, bool on, const double* x, double rel_noise) noexcept {
        const double va = e.anode >= 0 ? x[e.anode] : 0.0;
        const double vc = e.cathode >= 0 ? x[e.cathode] : 0.0;
        const double v = va - vc;
        const double margin = rel_noise * (std::fabs(va) + std::fabs(vc));
        return on ? v * e.g_on < -margin * std::fabs(e.g_on) : v - e.V_th > margin;
    }
    static double voltage(const DiodeEventEntry& e, const double* x) noexcept {
        return (e.anode >= 0 ? x[e.anode] : 0.0) - (e.cathode >= 0 ? x[e.cathode] : 0.0);
    }
    static bool decide(const DiodeEventEntry& e, const double* x) noexcept {
        const double v = voltage(e, x);
        return e.on ? (v * e.g_on > 0.0) : (v >= e.V_th);
    }

    std::uint64_t width_ = 0;
    std::vector<DiodeEventEntry> entries_;
    std::int64_t max_node_ = -1;  // highest anode or cathode: one length test per update instead of one per diode
};

// Bits marked in `select` come from `source`, the others from `base`. All three must have the same width
// (std::invalid_argument naming both widths otherwise).
topology::SwitchStateMask compose_switch_mask(const topology::SwitchStateMask& base,
                                              const topology::SwitchStateMask& source,
                                              const topology::SwitchStateMask& select);

// Zero crossing of a quantity that is y0 at t0 and y1 at t1, by linear interpolation, within [t0, t1];
// t1 when there is no sign change.
double commutation_crossing_time(double t0, double t1, double y0, double y1) noexcept;

}  // namespace solver
