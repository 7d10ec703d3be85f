#pragma once
// Switch schedules: time -> SwitchStateMask. Closures built by the makers, plus two immutable schedule objects that
// the run loops evaluate in place (no interpreter) and that also report their next gate edge.
#include <cmath>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "circuit/topology.hpp"
#include "solvers/callbacks.hpp"

namespace sources {

using SwitchScheduleFn = std::function<topology::SwitchStateMask(double)>;

namespace schedule_detail {
// std::fmod(x, 1.0) without the library call, which schedules evaluated every step cannot afford. Below 2^52 the
// integer part toward zero fits an int64 and x minus it is exact, as fmod is; the result can differ from fmod's only
// in the sign of a zero, which no comparison sees. Larger magnitudes (already integral), inf and NaN go to fmod.
inline double unit_remainder(double x) {
    if (std::fabs(x) < 4503599627370496.0) return x - static_cast<double>(static_cast<std::int64_t>(x));
    return std::fmod(x, 1.0);
}
}  // namespace schedule_detail

// Switch indices of the six devices of a three-phase two-level inverter.
struct ThreePhaseLegIndices {
    std::uint64_t hs_a = 0;
    std::uint64_t ls_a = 0;
    std::uint64_t hs_b = 0;
    std::uint64_t ls_b = 0;
    std::uint64_t hs_c = 0;
    std::uint64_t ls_c = 0;
};

// Makers. A frequency <= 0 gives the all-off mask of num_switches bits at every t. Each returns a
// solver::HeldSchedule over an EdgeSchedule: runs evaluate it only where its hold runs out, and the event-driven
// engine steps onto its edges. make_combined_switch_fn's schedule holds as long as all its parts do.
// Every switch index must be below num_switches (std::out_of_range otherwise, thrown when the schedule is made).
// num_switches above 2^31 - 1 (wider than any circuit can be) throws std::invalid_argument; a non-finite argument
// std::invalid_argument too. A dead time over half a period is clamped to T/2, and one switch given for both
// devices of a leg is on whenever either device's rule turns it on; either of these, given `notes`, appends a
// sentence saying what was done (the caller tells its user, who has likely made a slip).
using ScheduleNotes = std::vector<std::string>;
SwitchScheduleFn make_pwm_switch_fn(double frequency, double duty, std::uint64_t switch_idx,
                                    std::uint64_t num_switches, double phase);
SwitchScheduleFn make_dead_time_pwm_pair_fn(double frequency, double duty, std::uint64_t hs_switch_idx,
                                            std::uint64_t ls_switch_idx, std::uint64_t num_switches,
                                            double dead_time, double phase, ScheduleNotes* notes = nullptr);
SwitchScheduleFn make_spwm_pair_fn(double carrier_frequency, double modulation_frequency, double modulation_index,
                                   std::uint64_t hs_switch_idx, std::uint64_t ls_switch_idx,
                                   std::uint64_t num_switches, double dead_time, double carrier_phase,
                                   double modulation_phase, ScheduleNotes* notes = nullptr);
SwitchScheduleFn make_three_phase_spwm_fn(double carrier_frequency, double modulation_frequency,
                                          double modulation_index, const ThreePhaseLegIndices& legs,
                                          std::uint64_t num_switches, double dead_time, double modulation_phase,
                                          double carrier_phase, ScheduleNotes* notes = nullptr);
SwitchScheduleFn make_phase_shift_full_bridge_fn(double switching_frequency, double phase_shift,
                                                 std::uint64_t leg_a_hs_idx, std::uint64_t leg_a_ls_idx,
                                                 std::uint64_t leg_b_hs_idx, std::uint64_t leg_b_ls_idx,
                                                 std::uint64_t num_switches, double dead_time, double carrier_phase,
                                                 ScheduleNotes* notes = nullptr);
// Bitwise OR of the sub-schedules; empty entries are skipped, bits at or above num_switches are dropped.
SwitchScheduleFn make_combined_switch_fn(std::uint64_t num_switches, std::vector<SwitchScheduleFn> fns);

// Two-switch PWM: `first` for the first D*T_sw of each period, `second` for the rest.
class NativePwm2Switch {
public:
    // Throws std::invalid_argument for n_switches < 2, D outside [0, 1], T_sw <= 0 (checked in that order).
    NativePwm2Switch(double T_sw, double D, std::int32_t n_switches, bool hs_first);

    topology::SwitchStateMask operator()(double t) const;
    // Next gate edge strictly after t (absolute margin 1e-15 s).
    double next_edge_after(double t) const;
    // See solver::ScheduleWithHold::hold_until.
    double hold_until(double t) const;

    double T_sw() const noexcept { return T_sw_; }
    double D() const noexcept { return D_; }
    const topology::SwitchStateMask& first() const noexcept { return first_; }
    const topology::SwitchStateMask& second() const noexcept { return second_; }
    std::uint64_t num_switches() const noexcept { return first_.num_switches; }
    // Throws std::invalid_argument (via topology::check_mask_width) when the mask width differs from `expected`.
    void check_width(std::uint64_t expected, std::string_view where) const;

private:
    double T_sw_;
    double D_;
    topology::SwitchStateMask first_;
    topology::SwitchStateMask second_;
};

// Inline: a run evaluates it twice per step, and the adapters that hold it can then build the mask in place.
inline topology::SwitchStateMask NativePwm2Switch::operator()(double t) const {
    const double f = schedule_detail::unit_remainder(t / T_sw_);
    // Copy the words, not the (empty) word vector, for up to 128 switches.
    topology::SwitchStateMask m;
    topology::assign_mask(m, f < D_ ? first_ : second_);
    return m;
}

// K-mask PWM: masks[k] is active until phase_boundaries[k] * T_sw within each period.
class NativeMultiMaskPwm {
public:
    // Throws std::invalid_argument for T_sw <= 0, unequal lengths, no mask, or boundaries not strictly increasing
    // within (0, 1]. The last boundary is then set to exactly 1.0.
    NativeMultiMaskPwm(double T_sw, std::vector<double> phase_boundaries,
                       std::vector<topology::SwitchStateMask> masks);

    topology::SwitchStateMask operator()(double t) const;
    // Next gate edge strictly after t (absolute margin 1e-15 s).
    double next_edge_after(double t) const;
    // See solver::ScheduleWithHold::hold_until.
    double hold_until(double t) const;

    double T_sw() const noexcept { return T_sw_; }
    const std::vector<double>& phase_boundaries() const noexcept { return phase_boundaries_; }
    const std::vector<topology::SwitchStateMask>& masks() const noexcept { return masks_; }
    // Checks every mask (the masks may differ in width): a run calls this once before its first step.
    void check_width(std::uint64_t expected, std::string_view where) const;

private:
    double T_sw_;
    std::vector<double> phase_boundaries_;
    std::vector<topology::SwitchStateMask> masks_;
};

// A schedule with a hold that also knows where its mask may change next. Every native schedule is one: the two
// objects' copies and the makers' schedules, which all reach runs as solver::HeldSchedule.
class EdgeSchedule : public solver::ScheduleWithHold {
public:
    // The next time strictly after t (absolute margin 1e-15 s) at which the mask may change; +inf when it never
    // changes, or when a part of the schedule cannot tell (a Python callable inside a combined schedule).
    virtual double next_edge_after(double t) const = 0;
};

// The EdgeSchedule behind fn (a HeldSchedule holding one), or nullptr for any other callable.
const EdgeSchedule* edge_schedule_of(const SwitchScheduleFn& fn);

// A copy of a schedule object with a hold, as a SwitchScheduleFn that runs recognise (solver::HeldSchedule).
template <class Schedule>
class HeldCopy final : public EdgeSchedule {
public:
    explicit HeldCopy(const Schedule& s) : s_(s) {}
    topology::SwitchStateMask mask(double t) const override { return s_(t); }
    double hold_until(double t) const override { return s_.hold_until(t); }
    double next_edge_after(double t) const override { return s_.next_edge_after(t); }

private:
    Schedule s_;
};

template <class Schedule>
SwitchScheduleFn held_schedule(const Schedule& s) {
    return solver::HeldSchedule{std::make_shared<const HeldCopy<Schedule>>(s)};
}

}  // namespace sources
