#include "control/schedules.hpp"

#include <algorithm>
#include <cmath>
#include <initializer_list>
#include <limits>
#include <stdexcept>
#include <utility>

#include <fmt/format.h>

namespace sources {

using topology::SwitchStateMask;

namespace {

constexpr double kTwoPi = 6.283185307179586;
constexpr double kEdgeMargin = 1e-15;
// Periods searched past floor(t / T) before giving up on the candidate formulas (rounding can make the first
// period's candidates land on t itself).
constexpr int kEdgeSearchPeriods = 4;

using schedule_detail::unit_remainder;

// Carrier position in [0, T).
inline double carrier_position(double x, double T) {
    double ph = std::fmod(x, T);
    if (ph < 0.0) ph += T;
    return ph;
}

inline double clamp_dead_time(double dead_time, double T) { return std::max(0.0, std::min(dead_time, T / 2.0)); }

inline double clamp_unit(double s) { return std::max(-1.0, std::min(1.0, s)); }

// High side on before tau - d; low side on from tau until T - d; never both.
inline void half_bridge(SwitchStateMask& m, double ph, double tau, double d, double T, std::uint64_t hs,
                        std::uint64_t ls) {
    if (ph < tau - d)
        m.set(hs, true);
    else if (tau <= ph && ph < T - d)
        m.set(ls, true);
}

// Branch ids are 32-bit, so no circuit has a wider mask; refusing here keeps an absurd width from reaching the
// allocator on every evaluation.
SwitchStateMask zero_mask(std::uint64_t num_switches, const char* where) {
    constexpr std::uint64_t kMaxWidth = static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max());
    if (num_switches > kMaxWidth)
        throw std::invalid_argument(fmt::format("{}: num_switches {} exceeds the largest possible circuit ({} switches)",
                                                where, num_switches, kMaxWidth));
    return SwitchStateMask(num_switches);
}

// Arguments without a meaning are refused when the schedule is made, not met as a silent all-off or NaN mask at
// every step: each value finite, a dead time at most half a period, the two devices of a leg distinct.
void require_finite_args(const char* where, std::initializer_list<std::pair<const char*, double>> args) {
    for (const auto& [name, v] : args)
        if (!std::isfinite(v)) throw std::invalid_argument(fmt::format("{}: {} must be finite, got {}", where, name, v));
}

void require_dead_time(const char* where, double dead_time, double frequency) {
    if (!(frequency > 0.0)) return;  // the all-off schedule has no period
    const double half = 0.5 / frequency;
    if (dead_time > half)
        throw std::invalid_argument(fmt::format(
            "{}: dead_time {} s is longer than half a period (T/2 = {} s at {} Hz); both devices would stay off for "
            "the whole period",
            where, dead_time, half, frequency));
}

void require_distinct_leg(const char* where, const char* hs_name, std::uint64_t hs, const char* ls_name,
                          std::uint64_t ls) {
    if (hs == ls)
        throw std::invalid_argument(fmt::format(
            "{}: {} and {} are both {}; the two devices of a half-bridge leg must be different switches", where,
            hs_name, ls_name, hs));
}

SwitchScheduleFn all_off(SwitchStateMask zero) {
    return [zero = std::move(zero)](double) { return zero; };
}

// Guard against answers that rounding put on or before t, for t far from the origin.
inline double strictly_after(double c, double t) { return c > t ? c : std::nextafter(t, std::numeric_limits<double>::infinity()); }

}  // namespace

SwitchScheduleFn make_pwm_switch_fn(double frequency, double duty, std::uint64_t switch_idx,
                                    std::uint64_t num_switches, double phase) {
    topology::check_switch_index(switch_idx, num_switches, "make_pwm_switch_fn");
    require_finite_args("make_pwm_switch_fn", {{"frequency", frequency}, {"duty", duty}, {"phase", phase}});
    SwitchStateMask zero = zero_mask(num_switches, "make_pwm_switch_fn");
    if (frequency <= 0.0) return all_off(std::move(zero));
    const double T = 1.0 / frequency;
    return [zero = std::move(zero), T, duty, switch_idx, phase](double t) {
        SwitchStateMask m = zero;
        double f = unit_remainder((t - phase) / T);
        if (f < 0.0) f += 1.0;
        if (duty > f) m.set(switch_idx, true);
        return m;
    };
}

SwitchScheduleFn make_dead_time_pwm_pair_fn(double frequency, double duty, std::uint64_t hs_switch_idx,
                                            std::uint64_t ls_switch_idx, std::uint64_t num_switches,
                                            double dead_time, double phase) {
    topology::check_switch_index(hs_switch_idx, num_switches, "make_dead_time_pwm_pair_fn");
    topology::check_switch_index(ls_switch_idx, num_switches, "make_dead_time_pwm_pair_fn");
    require_finite_args("make_dead_time_pwm_pair_fn",
                        {{"frequency", frequency}, {"duty", duty}, {"dead_time", dead_time}, {"phase", phase}});
    require_distinct_leg("make_dead_time_pwm_pair_fn", "hs_switch_idx", hs_switch_idx, "ls_switch_idx",
                         ls_switch_idx);
    require_dead_time("make_dead_time_pwm_pair_fn", dead_time, frequency);
    SwitchStateMask zero = zero_mask(num_switches, "make_dead_time_pwm_pair_fn");
    if (frequency <= 0.0) return all_off(std::move(zero));
    const double T = 1.0 / frequency;
    const double d = clamp_dead_time(dead_time, T);
    const double tau = duty * T;
    return [zero = std::move(zero), T, d, tau, phase, hs_switch_idx, ls_switch_idx](double t) {
        SwitchStateMask m = zero;
        half_bridge(m, carrier_position(t - phase, T), tau, d, T, hs_switch_idx, ls_switch_idx);
        return m;
    };
}

SwitchScheduleFn make_spwm_pair_fn(double carrier_frequency, double modulation_frequency, double modulation_index,
                                   std::uint64_t hs_switch_idx, std::uint64_t ls_switch_idx,
                                   std::uint64_t num_switches, double dead_time, double carrier_phase,
                                   double modulation_phase) {
    topology::check_switch_index(hs_switch_idx, num_switches, "make_spwm_pair_fn");
    topology::check_switch_index(ls_switch_idx, num_switches, "make_spwm_pair_fn");
    require_finite_args("make_spwm_pair_fn",
                        {{"carrier_frequency", carrier_frequency}, {"modulation_frequency", modulation_frequency},
                         {"modulation_index", modulation_index}, {"dead_time", dead_time},
                         {"carrier_phase", carrier_phase}, {"modulation_phase", modulation_phase}});
    require_distinct_leg("make_spwm_pair_fn", "hs_switch_idx", hs_switch_idx, "ls_switch_idx", ls_switch_idx);
    require_dead_time("make_spwm_pair_fn", dead_time, carrier_frequency);
    SwitchStateMask zero = zero_mask(num_switches, "make_spwm_pair_fn");
    if (carrier_frequency <= 0.0) return all_off(std::move(zero));
    const double T = 1.0 / carrier_frequency;
    const double d = clamp_dead_time(dead_time, T);
    const double omega = kTwoPi * modulation_frequency;
    return [zero = std::move(zero), T, d, omega, modulation_index, carrier_phase, modulation_phase, hs_switch_idx,
            ls_switch_idx](double t) {
        SwitchStateMask m = zero;
        const double s = clamp_unit(modulation_index * std::sin(omega * t + modulation_phase));
        const double tau = (0.5 * s + 0.5) * T;
        const double ph = carrier_position(t - carrier_phase, T);
        half_bridge(m, ph, tau, d, T, hs_switch_idx, ls_switch_idx);
        return m;
    };
}

SwitchScheduleFn make_three_phase_spwm_fn(double carrier_frequency, double modulation_frequency,
                                          double modulation_index, const ThreePhaseLegIndices& legs,
                                          std::uint64_t num_switches, double dead_time, double modulation_phase,
                                          double carrier_phase) {
    for (const std::uint64_t idx : {legs.hs_a, legs.ls_a, legs.hs_b, legs.ls_b, legs.hs_c, legs.ls_c})
        topology::check_switch_index(idx, num_switches, "make_three_phase_spwm_fn");
    require_finite_args("make_three_phase_spwm_fn",
                        {{"carrier_frequency", carrier_frequency}, {"modulation_frequency", modulation_frequency},
                         {"modulation_index", modulation_index}, {"dead_time", dead_time},
                         {"modulation_phase", modulation_phase}, {"carrier_phase", carrier_phase}});
    require_distinct_leg("make_three_phase_spwm_fn", "legs.hs_a", legs.hs_a, "legs.ls_a", legs.ls_a);
    require_distinct_leg("make_three_phase_spwm_fn", "legs.hs_b", legs.hs_b, "legs.ls_b", legs.ls_b);
    require_distinct_leg("make_three_phase_spwm_fn", "legs.hs_c", legs.hs_c, "legs.ls_c", legs.ls_c);
    require_dead_time("make_three_phase_spwm_fn", dead_time, carrier_frequency);
    SwitchStateMask zero = zero_mask(num_switches, "make_three_phase_spwm_fn");
    if (carrier_frequency <= 0.0) return all_off(std::move(zero));
    const double T = 1.0 / carrier_frequency;
    const double d = clamp_dead_time(dead_time, T);
    const double omega = kTwoPi * modulation_frequency;
    return [zero = std::move(zero), T, d, omega, modulation_index, legs, modulation_phase, carrier_phase](double t) {
        SwitchStateMask m = zero;
        const double ph = carrier_position(t - carrier_phase, T);
        const double theta = omega * t + modulation_phase;
        const double refs[3] = {std::sin(theta), std::sin(theta - 2.0943951023931953),
                                std::sin(theta - 4.1887902047863905)};
        const std::uint64_t hs[3] = {legs.hs_a, legs.hs_b, legs.hs_c};
        const std::uint64_t ls[3] = {legs.ls_a, legs.ls_b, legs.ls_c};
        for (int leg = 0; leg < 3; ++leg) {
            const double s = clamp_unit(modulation_index * refs[leg]);
            const double tau = (0.5 * s + 0.5) * T;
            half_bridge(m, ph, tau, d, T, hs[leg], ls[leg]);
        }
        return m;
    };
}

SwitchScheduleFn make_phase_shift_full_bridge_fn(double switching_frequency, double phase_shift,
                                                 std::uint64_t leg_a_hs_idx, std::uint64_t leg_a_ls_idx,
                                                 std::uint64_t leg_b_hs_idx, std::uint64_t leg_b_ls_idx,
                                                 std::uint64_t num_switches, double dead_time, double carrier_phase) {
    for (const std::uint64_t idx : {leg_a_hs_idx, leg_a_ls_idx, leg_b_hs_idx, leg_b_ls_idx})
        topology::check_switch_index(idx, num_switches, "make_phase_shift_full_bridge_fn");
    require_finite_args("make_phase_shift_full_bridge_fn",
                        {{"switching_frequency", switching_frequency}, {"phase_shift", phase_shift},
                         {"dead_time", dead_time}, {"carrier_phase", carrier_phase}});
    require_distinct_leg("make_phase_shift_full_bridge_fn", "leg_a_hs_idx", leg_a_hs_idx, "leg_a_ls_idx",
                         leg_a_ls_idx);
    require_distinct_leg("make_phase_shift_full_bridge_fn", "leg_b_hs_idx", leg_b_hs_idx, "leg_b_ls_idx",
                         leg_b_ls_idx);
    require_dead_time("make_phase_shift_full_bridge_fn", dead_time, switching_frequency);
    SwitchStateMask zero = zero_mask(num_switches, "make_phase_shift_full_bridge_fn");
    if (switching_frequency <= 0.0) return all_off(std::move(zero));
    const double T = 1.0 / switching_frequency;
    const double d = clamp_dead_time(dead_time, T);
    double phi = std::fmod(phase_shift, kTwoPi);
    if (phi < 0.0) phi += kTwoPi;
    const double delay = (T / kTwoPi) * phi;
    const double h = T / 2.0;
    return [zero = std::move(zero), T, d, delay, h, carrier_phase, leg_a_hs_idx, leg_a_ls_idx, leg_b_hs_idx,
            leg_b_ls_idx](double t) {
        SwitchStateMask m = zero;
        const double ph_a = carrier_position(t - carrier_phase, T);
        half_bridge(m, ph_a, h, d, T, leg_a_hs_idx, leg_a_ls_idx);
        const double ph_b = carrier_position(t - carrier_phase - delay, T);
        half_bridge(m, ph_b, h, d, T, leg_b_hs_idx, leg_b_ls_idx);
        return m;
    };
}

SwitchScheduleFn make_combined_switch_fn(std::uint64_t num_switches, std::vector<SwitchScheduleFn> fns) {
    SwitchStateMask zero = zero_mask(num_switches, "make_combined_switch_fn");
    return [zero = std::move(zero), fns = std::move(fns)](double t) {
        SwitchStateMask m = zero;
        std::uint64_t* out = m.words();
        for (const auto& fn : fns) {
            if (!fn) continue;
            const SwitchStateMask sub = fn(t);
            // OR whole words up to the narrower width, then trim the bits past it in the last word.
            const std::uint64_t width = std::min(sub.num_switches, m.num_switches);
            const std::uint64_t full_words = width / 64;
            const std::uint64_t* in = sub.words();
            for (std::uint64_t w = 0; w < full_words; ++w) out[w] |= in[w];
            if (const std::uint64_t rest = width % 64; rest != 0)
                out[full_words] |= in[full_words] & ((std::uint64_t{1} << rest) - 1);
        }
        return m;
    };
}

// ---------------------------------------------------------------------------------------------------------------

NativePwm2Switch::NativePwm2Switch(double T_sw, double D, std::int32_t n_switches, bool hs_first)
    : T_sw_(T_sw), D_(D) {
    // Count first: a negative count must not reach the mask allocation.
    if (n_switches < 2) throw std::invalid_argument("NativePwm2Switch: need at least 2 switches in mask");
    if (!(D >= 0.0 && D <= 1.0)) throw std::invalid_argument("NativePwm2Switch: duty must be in [0, 1]");
    if (!(T_sw > 0.0)) throw std::invalid_argument("NativePwm2Switch: T_sw must be positive");
    if (!std::isfinite(T_sw)) throw std::invalid_argument("NativePwm2Switch: T_sw must be finite");
    first_ = SwitchStateMask(static_cast<std::uint64_t>(n_switches));
    second_ = first_;
    first_.set(hs_first ? 0 : 1, true);
    second_.set(hs_first ? 1 : 0, true);
}

double NativePwm2Switch::next_edge_after(double t) const {
    const double k = std::floor(t / T_sw_);
    const double limit = t + kEdgeMargin;
    // Candidates in time order: this period's duty edge, the next period start, the next duty edge, ...
    for (int j = 0; j < kEdgeSearchPeriods; ++j) {
        const double duty_edge = T_sw_ * (k + j) + T_sw_ * D_;
        if (duty_edge > limit) return duty_edge;
        const double period_edge = (k + j + 1) * T_sw_;
        if (period_edge > limit) return period_edge;
    }
    return strictly_after((k + kEdgeSearchPeriods + 1) * T_sw_, t);
}

namespace {

// The mask of a phase schedule changes where the phase f = unit_remainder(t/T) reaches the next boundary `next`
// (the period's end is 1). The hold stops short of it by far more than the rounding of s/T can move the phase of
// any s before it (about |s|/T·2^-52): 1e-6 of a period plus 1e-12 of |t|. Negative and huge times claim nothing.
double phase_hold(double t, double T, double f, double next) {
    if (!(t >= 0.0) || !(t / T < 1e15)) return t;
    const double hold = t + (next - f) * T - (1e-6 * T + 1e-12 * t);
    return hold > t ? hold : t;
}

}  // namespace

double NativePwm2Switch::hold_until(double t) const {
    const double f = unit_remainder(t / T_sw_);
    return phase_hold(t, T_sw_, f, f < D_ ? D_ : 1.0);
}

void NativePwm2Switch::check_width(std::uint64_t expected, std::string_view where) const {
    topology::check_mask_width(first_, expected, where);
}

NativeMultiMaskPwm::NativeMultiMaskPwm(double T_sw, std::vector<double> phase_boundaries,
                                       std::vector<SwitchStateMask> masks)
    : T_sw_(T_sw), phase_boundaries_(std::move(phase_boundaries)), masks_(std::move(masks)) {
    if (!(T_sw > 0.0)) throw std::invalid_argument("NativeMultiMaskPwm: T_sw must be positive");
    if (!std::isfinite(T_sw)) throw std::invalid_argument("NativeMultiMaskPwm: T_sw must be finite");
    if (phase_boundaries_.size() != masks_.size())
        throw std::invalid_argument("NativeMultiMaskPwm: phase_boundaries and masks must have the same length");
    if (phase_boundaries_.empty()) throw std::invalid_argument("NativeMultiMaskPwm: need at least one mask");
    double prev = 0.0;
    for (const double b : phase_boundaries_) {
        if (!(prev < b && b <= 1.0))
            throw std::invalid_argument(
                "NativeMultiMaskPwm: phase_boundaries must be strictly increasing within (0, 1].");
        prev = b;
    }
    // One schedule drives one circuit: masks of different widths cannot all fit it.
    for (std::size_t k = 1; k < masks_.size(); ++k)
        if (masks_[k].num_switches != masks_[0].num_switches)
            throw std::invalid_argument(fmt::format(
                "NativeMultiMaskPwm: masks must all have the same width; mask 0 has {} switches but mask {} has {}",
                masks_[0].num_switches, k, masks_[k].num_switches));
    // The last window always runs to the end of the period.
    phase_boundaries_.back() = 1.0;
}

SwitchStateMask NativeMultiMaskPwm::operator()(double t) const {
    const double f = unit_remainder(t / T_sw_);
    std::size_t i = 0;
    while (i + 1 < phase_boundaries_.size() && !(f < phase_boundaries_[i])) ++i;
    SwitchStateMask m;
    topology::assign_mask(m, masks_[i]);
    return m;
}

double NativeMultiMaskPwm::next_edge_after(double t) const {
    const double k = std::floor(t / T_sw_);
    const double limit = t + kEdgeMargin;
    // The last boundary is 1.0, so each pass ends at the next period start; later passes only matter when
    // rounding put every candidate of the current period on or before t.
    for (int j = 0; j < kEdgeSearchPeriods; ++j) {
        for (const double b : phase_boundaries_) {
            const double c = T_sw_ * b + T_sw_ * (k + j);
            if (c > limit) return c;
        }
    }
    return strictly_after((k + kEdgeSearchPeriods + 1) * T_sw_, t);
}

double NativeMultiMaskPwm::hold_until(double t) const {
    const double f = unit_remainder(t / T_sw_);
    std::size_t i = 0;
    while (i + 1 < phase_boundaries_.size() && !(f < phase_boundaries_[i])) ++i;
    return phase_hold(t, T_sw_, f, phase_boundaries_[i]);
}

void NativeMultiMaskPwm::check_width(std::uint64_t expected, std::string_view where) const {
    for (const auto& m : masks_) topology::check_mask_width(m, expected, where);
}

}  // namespace sources
