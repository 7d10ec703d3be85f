#include "control/mmc.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <initializer_list>
#include <limits>
#include <numeric>
#include <stdexcept>
#include <utility>

#include <fmt/core.h>

namespace mmc {

namespace {

// floor without the library call, which a 400-carrier arm pays 400 times a step: below 2^62 the conversion
// truncates exactly; larger magnitudes (already integral), inf and NaN go to std::floor.
inline double fast_floor(double x) {
    if (!(std::abs(x) < 4.611686018427388e18)) return std::floor(x);
    const double truncated = static_cast<double>(static_cast<std::int64_t>(x));
    return truncated > x ? truncated - 1.0 : truncated;
}

// Triangle carrier: 0 at integers, 1 at half-integers.
inline double tri(double x) {
    const double phi = x - fast_floor(x);
    return 2.0 * (phi < 0.5 ? phi : 1.0 - phi);
}

// The modulation reference as the cell type can follow it; `positive` for m >= 0 (-0.0 included).
struct Clamped {
    double magnitude;
    bool positive;
};
inline Clamped clamp_reference(double m_ref, SubmoduleType sm_type) {
    if (sm_type == SubmoduleType::full_bridge) {
        const double m = std::clamp(m_ref, -1.0, 1.0);
        return {std::abs(m), m >= 0.0};
    }
    return {std::clamp(m_ref, 0.0, 1.0), true};
}

inline std::int32_t with_sign(std::int32_t count, const Clamped& m) { return m.positive ? count : -count; }

// IPD levels: the first `full` SMs are on, SM `full` follows the carrier with duty `frac`.
struct IpdLevel {
    std::int32_t full;
    double frac;
};
inline IpdLevel ipd_level(double magnitude, std::int32_t n_sm) {
    const double a = static_cast<double>(n_sm) * magnitude;
    const double k = fast_floor(a);
    if (k >= static_cast<double>(n_sm)) return {n_sm, 0.0};
    return {static_cast<std::int32_t>(k), a - k};
}

struct Named {
    const char* name;
    double value;
};
void require_finite(const char* who, std::initializer_list<Named> values) {
    for (const Named& v : values)
        if (!std::isfinite(v.value))
            throw std::invalid_argument(fmt::format("{}: {} must be finite (got {})", who, v.name, v.value));
}
void require_positive(const char* who, const char* name, double v) {
    if (!(v > 0.0)) throw std::invalid_argument(fmt::format("{}: {} must be > 0 (got {})", who, name, v));
}
void require_non_negative(const char* who, const char* name, double v) {
    if (!(v >= 0.0)) throw std::invalid_argument(fmt::format("{}: {} must be >= 0 (got {})", who, name, v));
}
void require_dt(const char* who, double dt) {
    if (!(dt > 0.0)) throw std::invalid_argument(fmt::format("{}: dt must be > 0", who));
}
void require_submodules(const char* who, std::int32_t n_sm) {
    // The insertion index of L1 and L2 is a count divided by n_sm.
    if (n_sm <= 0) throw std::invalid_argument(fmt::format("{}: n_sm must be > 0 (got {})", who, n_sm));
}

// Forward Euler of the averaged arm capacitor under insertion index q.
inline double averaged_next(double v_C, double q, double i_b, double dt, double c_arm, double r_p_inv) {
    return v_C + dt * (q * i_b - v_C * r_p_inv) / c_arm;
}

// The end of a dead time that starts at t. One shorter than half the spacing of doubles at t would end at t itself
// (never, as a state): it ends at the next double instead, so the next call closes it.
inline double dead_time_end(double t, double t_dead) {
    const double until = t + t_dead;
    return until > t ? until : std::nextafter(t, std::numeric_limits<double>::infinity());
}

// Both bits clear and the dead time still open: see the header for why the state is the pair of times.
inline bool in_dead_time(double until, double last_toggle, double t_dead) {
    return last_toggle < until && (until <= last_toggle + t_dead || until == dead_time_end(last_toggle, t_dead));
}

std::int32_t switching_count(double m_ref, double t, std::int32_t n_sm, double f_carrier, SubmoduleType sm_type,
                             ModulationScheme scheme) {
    return scheme == ModulationScheme::ipd ? ipd_switching_function(m_ref, t, n_sm, f_carrier, sm_type)
                                           : ps_pwm_switching_function(m_ref, t, n_sm, f_carrier, sm_type);
}

// Index order by voltage, ties by index; NaN (which the checked entries never hold) sorts last so that the
// order stays a strict weak one whatever the data.
struct VoltageAscending {
    const double* v;
    bool operator()(std::int64_t a, std::int64_t b) const {
        const double va = v[a], vb = v[b];
        if (va < vb) return true;
        if (vb < va) return false;
        const bool na = std::isnan(va), nb = std::isnan(vb);
        if (na != nb) return nb;
        return a < b;
    }
};
struct VoltageDescending {
    const double* v;
    bool operator()(std::int64_t a, std::int64_t b) const {
        const double va = v[a], vb = v[b];
        if (va > vb) return true;
        if (vb > va) return false;
        const bool na = std::isnan(va), nb = std::isnan(vb);
        if (na != nb) return nb;
        return a < b;
    }
};

}  // namespace

std::int32_t ps_pwm_switching_function(double m_ref, double t, std::int32_t n_sm, double f_carrier,
                                       SubmoduleType sm_type) {
    // A non-finite reference or carrier phase has no count: it would read as "insert nothing" here and convert
    // NaN to an integer in the IPD count.
    require_finite("ps_pwm_switching_function", {{"m_ref", m_ref}, {"t", t}, {"f_carrier", f_carrier}});
    if (n_sm <= 0) return 0;
    const Clamped m = clamp_reference(m_ref, sm_type);
    const double phase = t * f_carrier;
    std::int32_t count = 0;
    for (std::int32_t i = 0; i < n_sm; ++i)
        if (m.magnitude > tri(static_cast<double>(i) / n_sm + phase)) ++count;
    return with_sign(count, m);
}

std::int32_t ipd_switching_function(double m_ref, double t, std::int32_t n_sm, double f_carrier,
                                    SubmoduleType sm_type) {
    require_finite("ipd_switching_function", {{"m_ref", m_ref}, {"t", t}, {"f_carrier", f_carrier}});
    if (n_sm <= 0) return 0;
    const Clamped m = clamp_reference(m_ref, sm_type);
    const IpdLevel level = ipd_level(m.magnitude, n_sm);
    std::int32_t count = level.full;
    if (count < n_sm && level.frac > tri(t * f_carrier)) ++count;
    return with_sign(count, m);
}

AverageStepResult mmc_arm_average_step(double v_C, double m_b, double i_b, double dt, double c_arm,
                                       double r_p_inv) {
    constexpr const char* who = "mmc_arm_average_step";
    require_dt(who, dt);
    require_finite(who, {{"v_C", v_C}, {"m_b", m_b}, {"i_b", i_b}, {"dt", dt}, {"c_arm", c_arm}, {"r_p_inv", r_p_inv}});
    require_positive(who, "c_arm", c_arm);
    require_non_negative(who, "r_p_inv", r_p_inv);
    return {averaged_next(v_C, m_b, i_b, dt, c_arm, r_p_inv), m_b * v_C};
}

MultilevelStepResult mmc_arm_multilevel_step(double v_C, double m_ref, double i_b, double dt, double t,
                                             std::int32_t n_sm, double c_arm, double f_carrier, SubmoduleType sm_type,
                                             double r_p_inv, ModulationScheme scheme) {
    constexpr const char* who = "mmc_arm_multilevel_step";
    require_dt(who, dt);
    require_finite(who, {{"v_C", v_C}, {"m_ref", m_ref}, {"i_b", i_b}, {"dt", dt}, {"t", t}, {"c_arm", c_arm},
                         {"f_carrier", f_carrier}, {"r_p_inv", r_p_inv}});
    require_submodules(who, n_sm);
    require_positive(who, "c_arm", c_arm);
    require_non_negative(who, "r_p_inv", r_p_inv);
    const std::int32_t s_b = switching_count(m_ref, t, n_sm, f_carrier, sm_type, scheme);
    const double q = static_cast<double>(s_b) / n_sm;
    return {averaged_next(v_C, q, i_b, dt, c_arm, r_p_inv), q * v_C, s_b};
}

EquivalentStepResult mmc_arm_equivalent_step(double& v_C, std::int8_t* bit_s1, std::int8_t* bit_s2,
                                             double* in_dead_time_until, double* last_toggle_time, double m_ref,
                                             double i_b, double dt, double t, std::int32_t n_sm, double c_arm,
                                             double f_carrier, double t_dead, double t_min, double r_p_inv,
                                             ModulationScheme scheme, SubmoduleType sm_type) {
    constexpr const char* who = "mmc_arm_equivalent_step";
    require_dt(who, dt);
    require_finite(who, {{"v_C", v_C}, {"m_ref", m_ref}, {"i_b", i_b}, {"dt", dt}, {"t", t}, {"c_arm", c_arm},
                         {"f_carrier", f_carrier}, {"t_dead", t_dead}, {"t_min", t_min}, {"r_p_inv", r_p_inv}});
    require_submodules(who, n_sm);
    require_positive(who, "c_arm", c_arm);
    require_non_negative(who, "t_dead", t_dead);
    require_non_negative(who, "t_min", t_min);
    require_non_negative(who, "r_p_inv", r_p_inv);

    const bool full = sm_type == SubmoduleType::full_bridge;
    const Clamped m = clamp_reference(m_ref, sm_type);
    const double phase = t * f_carrier;
    const double ipd_tri = tri(phase);
    const IpdLevel level = ipd_level(m.magnitude, n_sm);
    const double minus_inf = -std::numeric_limits<double>::infinity();

    EquivalentStepResult r;
    for (std::int32_t i = 0; i < n_sm; ++i) {
        const bool on = scheme == ModulationScheme::ipd
                            ? (i < level.full || (i == level.full && level.frac > ipd_tri))
                            : m.magnitude > tri(static_cast<double>(i) / n_sm + phase);
        std::int8_t want1, want2;
        if (full) {
            want1 = (on && m.positive) ? 1 : 0;
            want2 = (on && !m.positive) ? 1 : 0;
        } else {
            want1 = on ? 1 : 0;
            want2 = on ? 0 : 1;
        }
        double& until = in_dead_time_until[i];
        double& toggled = last_toggle_time[i];
        if (in_dead_time(until, toggled, t_dead)) {
            // A dead time below the resolution at its start ends at the next call, whatever that call's t.
            if (t >= until || !(toggled + t_dead > toggled)) {
                bit_s1[i] = want1;
                bit_s2[i] = want2;
                until = minus_inf;
            }
        } else if ((bit_s1[i] != 0) != (want1 != 0) || (bit_s2[i] != 0) != (want2 != 0)) {
            if (!(t_min > 0.0 && t_min > t - toggled)) {
                toggled = t;
                if (t_dead > 0.0) {
                    bit_s1[i] = 0;
                    bit_s2[i] = 0;
                    until = dead_time_end(t, t_dead);
                } else {
                    bit_s1[i] = want1;
                    bit_s2[i] = want2;
                    until = minus_inf;
                }
            }
        }

        if (bit_s1[i] != 0) {
            ++r.s_w;
        } else if (bit_s2[i] != 0) {
            ++r.s_n;
        } else if (!full || in_dead_time(until, toggled, t_dead)) {
            // No gate on: a half bridge with both bits clear is always blocked; a full bridge with both clear
            // is bypassed unless it is in the middle of a transition.
            ++r.s_u;
        }
    }

    std::int32_t effective;
    if (full) {
        effective = r.s_w - r.s_n + (i_b > 0.0 ? r.s_u : (i_b < 0.0 ? -r.s_u : 0));
    } else {
        effective = r.s_w + (i_b > 0.0 ? r.s_u : 0);  // the upper diode carries a charging current only
    }
    const double q = static_cast<double>(effective) / n_sm;
    r.v_b = q * v_C;
    v_C = averaged_next(v_C, q, i_b, dt, c_arm, r_p_inv);
    return r;
}

std::int32_t select_inserted_submodules(const double* v_C, std::int32_t n_sm, std::int32_t s, double i_b,
                                        BalancingMode balancing, std::int8_t* mask) {
    const std::int8_t fill = s > 0 ? 1 : (s < 0 ? -1 : 0);
    const std::int64_t n_total = std::max<std::int32_t>(n_sm, 0);
    const std::int64_t n = std::min<std::int64_t>(std::llabs(static_cast<long long>(s)), n_total);
    if (n == 0) {
        std::fill(mask, mask + n_total, std::int8_t{0});
        return 0;
    }
    if (n >= n_total) {
        std::fill(mask, mask + n_total, fill);
        return static_cast<std::int32_t>(n_total) * fill;
    }
    std::fill(mask, mask + n_total, std::int8_t{0});
    if (balancing == BalancingMode::none) {
        std::fill(mask, mask + n, fill);
        return static_cast<std::int32_t>(n) * fill;
    }
    // Only which SMs fall below (or above) the cut matters, not their order: a selection in linear time under
    // the order a stable sort by voltage would give.
    thread_local std::vector<std::int64_t> order;
    order.resize(static_cast<std::size_t>(n_total));
    std::iota(order.begin(), order.end(), std::int64_t{0});
    const VoltageAscending ascending{v_C};
    if (static_cast<double>(fill) * i_b >= 0.0) {
        std::nth_element(order.begin(), order.begin() + n, order.end(), ascending);
        for (std::int64_t j = 0; j < n; ++j) mask[order[static_cast<std::size_t>(j)]] = fill;
    } else {
        std::nth_element(order.begin(), order.end() - n, order.end(), ascending);
        for (std::int64_t j = n_total - n; j < n_total; ++j) mask[order[static_cast<std::size_t>(j)]] = fill;
    }
    return static_cast<std::int32_t>(n) * fill;
}

DetailedStepResult mmc_arm_detailed_step(double* v_C_per_sm, std::int8_t* insertion_mask, double m_ref, double i_b,
                                         double dt, double t, std::int32_t n_sm, double c_sm, double f_carrier,
                                         SubmoduleType sm_type, BalancingMode balancing, double r_p_inv,
                                         ModulationScheme scheme) {
    constexpr const char* who = "mmc_arm_detailed_step";
    require_dt(who, dt);
    require_finite(who, {{"m_ref", m_ref}, {"i_b", i_b}, {"dt", dt}, {"t", t}, {"c_sm", c_sm},
                         {"f_carrier", f_carrier}, {"r_p_inv", r_p_inv}});
    require_submodules(who, n_sm);
    require_positive(who, "c_sm", c_sm);
    require_non_negative(who, "r_p_inv", r_p_inv);
    for (std::int32_t i = 0; i < n_sm; ++i)
        if (!std::isfinite(v_C_per_sm[i]))
            throw std::invalid_argument(
                fmt::format("{}: v_C_per_sm[{}] must be finite (got {})", who, i, v_C_per_sm[i]));

    const std::int32_t s_b = switching_count(m_ref, t, n_sm, f_carrier, sm_type, scheme);
    select_inserted_submodules(v_C_per_sm, n_sm, s_b, i_b, balancing, insertion_mask);
    DetailedStepResult r;
    r.s_b = s_b;
    for (std::int32_t i = 0; i < n_sm; ++i) {
        const double s = insertion_mask[i];
        r.v_b += s * v_C_per_sm[i];
        v_C_per_sm[i] += dt * (s * i_b - v_C_per_sm[i] * r_p_inv) / c_sm;
    }
    return r;
}

// ---- ThevArm ----------------------------------------------------------------------------------------------

ThevArm::ThevArm(const ThevArmParams& params) : params_(params) {
    if (params.n_sm == 0 || !(params.c_sm > 0.0) || !(params.dt > 0.0))
        throw std::invalid_argument("ThevArm: n_sm, c_sm and dt must all be positive");
    if (params.n_sm > 1000000)
        throw std::invalid_argument(fmt::format(
            "ThevArm: n_sm = {} is not a plausible arm (did a negative count convert to unsigned?)", params.n_sm));
    if (!(params.r_on > 0.0))
        throw std::invalid_argument(
            "ThevArm: r_on must be positive (an ideal-metal arm makes R_eq singular with every SM bypassed)");
    if (!std::isfinite(params.c_sm) || !std::isfinite(params.dt) || !std::isfinite(params.r_on) ||
        !std::isfinite(params.v_c_init))
        throw std::invalid_argument("ThevArm: c_sm, r_on, dt and v_c_init must be finite");
    const std::size_t n = static_cast<std::size_t>(params.n_sm);
    r_c_ = params.dt / (2.0 * params.c_sm);
    v_c_.assign(n, params.v_c_init);
    i_prev_.assign(n, 0.0);
    inserted_.assign(n, 0);
    prev_inserted_.assign(n, 0);
    order_.resize(n);
    std::iota(order_.begin(), order_.end(), std::uint64_t{0});
}

void ThevArm::fold(double i_arm_prev) {
    // Trapezoidal rule over the solved step for every SM that carried the arm current.
    for (std::size_t i = 0; i < v_c_.size(); ++i) {
        if (!inserted_[i]) continue;
        v_c_[i] += (i_arm_prev + i_prev_[i]) * r_c_;
        i_prev_[i] = i_arm_prev;
    }
}

ThevStep ThevArm::pre_step(double i_arm_prev, std::uint64_t n_on) {
    const std::uint64_t n_sm = params_.n_sm;
    if (n_on > n_sm)
        throw std::invalid_argument(fmt::format("ThevArm::pre_step: n_on = {} exceeds n_sm = {}", n_on, n_sm));
    if (!std::isfinite(i_arm_prev))
        throw std::invalid_argument(fmt::format("ThevArm::pre_step: i_arm_prev must be finite (got {})", i_arm_prev));

    if (stepped_) fold(i_arm_prev);
    stepped_ = true;

    std::uint64_t prev_count = 0;
    for (const std::uint8_t b : inserted_) prev_count += b;
    prev_inserted_ = inserted_;

    // The n_on SMs that come first in a stable sort by voltage (ascending while the current charges them).
    const auto cut = order_.begin() + static_cast<std::ptrdiff_t>(n_on);
    if (i_arm_prev >= 0.0)
        std::nth_element(order_.begin(), cut, order_.end(), VoltageAscending{v_c_.data()});
    else
        std::nth_element(order_.begin(), cut, order_.end(), VoltageDescending{v_c_.data()});
    std::fill(inserted_.begin(), inserted_.end(), std::uint8_t{0});
    for (auto it = order_.begin(); it != cut; ++it) inserted_[*it] = 1;

    double v_eq = 0.0;
    for (std::size_t i = 0; i < v_c_.size(); ++i) {
        if (inserted_[i]) {
            v_eq += v_c_[i] + i_prev_[i] * r_c_;
            continue;
        }
        if (prev_inserted_[i]) v_c_[i] += i_prev_[i] * r_c_;  // leaving: the trailing half of its last step
        i_prev_[i] = 0.0;
    }

    ThevStep out;
    out.r_eq = static_cast<double>(n_sm) * params_.r_on + static_cast<double>(n_on) * r_c_;
    out.v_eq = v_eq;
    out.r_changed = !(n_on == prev_count && selected_once_);
    selected_once_ = true;
    return out;
}

void ThevArm::finalize_step(double i_arm_prev) {
    if (!std::isfinite(i_arm_prev))
        throw std::invalid_argument(
            fmt::format("ThevArm::finalize_step: i_arm_prev must be finite (got {})", i_arm_prev));
    if (!stepped_) return;
    fold(i_arm_prev);
    stepped_ = false;  // folded: a following pre_step must not fold the same current again
}

void ThevArm::set_v_c(std::uint64_t i, double v) {
    if (i >= params_.n_sm) throw std::invalid_argument("ThevArm::set_v_c: index out of range");
    if (!std::isfinite(v)) throw std::invalid_argument(fmt::format("ThevArm::set_v_c: v must be finite (got {})", v));
    v_c_[static_cast<std::size_t>(i)] = v;
}

double ThevArm::total_stored_voltage() const noexcept { return std::accumulate(v_c_.begin(), v_c_.end(), 0.0); }

}  // namespace mmc
