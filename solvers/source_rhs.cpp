/*
 * Sums the right-hand sides of the timed source kinds a circuit holds, and lists the corners of
 * its pulse and PWM voltage sources. add_rhs reuses one scratch vector for each present kind and
 * adds it into out. build scans the graph's source branches once, clears laws_ and keeps a Law
 * only for a source whose value changes. first_after then reads laws_ alone, so it must follow
 * build.
 */
#include "solvers/source_rhs.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "circuit/pool.hpp"
#include "numerics/stamps.hpp"

namespace solver {

// Each kind's result is added to out before the next kind reuses work.
void TimedSources::add_rhs(const pwl::DevicePool& pool, const topology::Graph& graph, double t,
                           Eigen::VectorXd& work, Eigen::VectorXd& out) const {
    if (pwm) {
        pwl::pwm_source_rhs(pool, graph, t, work);
        out += work;
    }
    if (sine) {
        pwl::sine_source_rhs(pool, graph, t, work);
        out += work;
    }
    if (pulse) {
        pwl::pulse_source_rhs(pool, graph, t, work);
        out += work;
    }
}

void SourceEdges::build(const pwl::DevicePool& pool, const topology::Graph& graph) {
    laws_.clear();
    for (const topology::Branch& br : graph.branches) {
        if (br.kind != topology::BranchKind::Source || !pool.contains(br.id)) continue;
        Law law;
        const auto add = [&law](double offset) {
            // A corner a period or more in would never be reached: the next period starts over.
            if (offset >= 0.0 && (law.period <= 0.0 || offset < law.period)) law.offsets[law.count++] = offset;
        };
        switch (pool.kind_of(br.id)) {
            case pwl::StoredKind::PulseVoltageSource: {
                const pwl::PulseVoltageSourceParams& p = pool.pulse_voltage_source_params(br.id);
                // Equal levels give no corners. A PWM source is likewise skipped when its levels
                // are equal, its frequency is not positive or its duty is not strictly inside (0,
                // 1).
                if (p.v_initial == p.v_pulsed) continue;
                law.base = p.t_start;
                law.period = p.period > 0.0 ? p.period : 0.0;
                law.from_base = true;
                // As the value law reads them: the ramp, the plateau and the fall, each from the one before.
                add(0.0);
                if (p.rise_time > 0.0) add(p.rise_time);
                add(p.rise_time + p.pulse_width);
                if (p.fall_time > 0.0) add(p.rise_time + p.pulse_width + p.fall_time);
                break;
            }
            case pwl::StoredKind::PWMVoltageSource: {
                const pwl::PWMVoltageSourceParams& p = pool.pwm_voltage_source_params(br.id);
                if (p.v_high == p.v_low || !(p.frequency > 0.0) || !(p.duty > 0.0 && p.duty < 1.0)) continue;
                law.base = p.phase;
                law.period = 1.0 / p.frequency;
                add(0.0);
                add(p.duty * law.period);
                break;
            }
            default: continue;
        }
        if (law.count > 0) laws_.push_back(law);
    }
}

double SourceEdges::first_after(double t) const noexcept {
    double best = std::numeric_limits<double>::infinity();
    for (const Law& law : laws_) {
        if (law.period <= 0.0) {
            for (std::size_t k = 0; k < law.count; ++k)
                if (law.base + law.offsets[k] > t) best = std::min(best, law.base + law.offsets[k]);
            continue;
        }
        // The period that holds t, one either side for rounding, and the next for its first corner.
        double first = std::floor((t - law.base) / law.period) - 1.0;
        // A pulse has no corners before t_start, while a PWM source repeats before its phase too.
        if (law.from_base) first = std::max(first, 0.0);
        for (double j = first; j <= first + 3.0; j += 1.0) {
            for (std::size_t k = 0; k < law.count; ++k) {
                const double c = law.base + j * law.period + law.offsets[k];
                if (c > t) best = std::min(best, c);
            }
        }
    }
    return best;
}

}  // namespace solver
