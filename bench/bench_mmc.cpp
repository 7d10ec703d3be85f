// Native cost of one MMC arm step at 400 submodules for each level, and of a full 50 Hz cycle (dt = 10 us),
// without the Python call around it (bench_mmc.py measures the Python side against NumPy).
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <vector>

#include "control/mmc.hpp"

namespace {

constexpr int kSm = 400;
// kCarm is 5e-3 / 400 = 12.5 µF, the submodule capacitance divided by the number of submodules.
constexpr double kDt = 10e-6, kCsm = 5e-3, kCarm = kCsm / kSm, kFc = 150.0;
// 2000 steps of 10 µs make 20 ms, one 50 Hz period.
constexpr int kCycle = 2000;
constexpr double kPi = 3.14159265358979323846;

struct Ref {
    double m, i;
};
// m swings between 0.05 and 0.95, and i between -200 and 400. At k = 0, m = 0.05 and i = 400.
Ref reference(int k) {
    const double w = 2 * kPi * 50 * k * kDt;
    return {0.5 - 0.45 * std::cos(w), 100.0 + 300.0 * std::cos(w)};
}

// Returns the total elapsed time divided by the number of calls, for example 20 × 2000 = 40,000
// calls.
template <class F>
double us_per_step(F&& step, int cycles) {
    const auto t0 = std::chrono::steady_clock::now();
    for (int c = 0; c < cycles; ++c)
        for (int k = 0; k < kCycle; ++k) step(k);
    const auto t1 = std::chrono::steady_clock::now();
    return std::chrono::duration<double, std::micro>(t1 - t0).count() / (cycles * kCycle);
}

}  // namespace

int main() {
    using namespace mmc;
    const int cycles = 20;
    // Writes to a volatile cannot be dropped, so the step results folded in here keep their calls
    // from being optimised away.
    volatile double sink = 0.0;

    // Each level keeps its own state across calls, so every step starts from the previous step's
    // output.
    double v0 = 1e3, v1 = 1e3, v2 = 1e3;
    std::vector<std::int8_t> s1(kSm), s2(kSm), mask(kSm);
    std::vector<double> until(kSm), toggled(kSm), v3(kSm);
    // Voltages spread by up to ±5 V around 2.5 kV, so the submodules do not all start equal before
    // sort-and-select balancing.
    for (int i = 0; i < kSm; ++i) v3[i] = 2.5e3 + 5.0 * std::sin(1.3 * i);
    ThevArm arm(ThevArmParams{kSm, kCsm, 1e-3, kDt, 2.5e3});
    // The Thevenin arm starts from the same submodule voltages as the detailed level.
    for (int i = 0; i < kSm; ++i) arm.set_v_c(i, v3[i]);

    const double l0 = us_per_step(
        [&](int k) {
            const Ref r = reference(k);
            v0 = mmc_arm_average_step(v0, r.m, r.i, kDt, kCarm, 0.0).v_C_next;
        },
        cycles);
    const double l1 = us_per_step(
        [&](int k) {
            const Ref r = reference(k);
            v1 = mmc_arm_multilevel_step(v1, r.m, r.i, kDt, k * kDt, kSm, kCarm, kFc, SubmoduleType::half_bridge, 0.0,
                                         ModulationScheme::ps_pwm)
                     .v_C_next;
        },
        cycles);
    const double l2 = us_per_step(
        [&](int k) {
            const Ref r = reference(k);
            sink = sink + mmc_arm_equivalent_step(v2, s1.data(), s2.data(), until.data(), toggled.data(), r.m, r.i, kDt,
                                                  k * kDt, kSm, kCarm, kFc, 2e-6, 0.0, 0.0, ModulationScheme::ps_pwm,
                                                  SubmoduleType::half_bridge)
                                  .v_b;
        },
        cycles);
    const double l3 = us_per_step(
        [&](int k) {
            const Ref r = reference(k);
            sink = sink + mmc_arm_detailed_step(v3.data(), mask.data(), r.m, r.i, kDt, k * kDt, kSm, kCsm, kFc,
                                                SubmoduleType::half_bridge, BalancingMode::sort_and_select, 0.0,
                                                ModulationScheme::ps_pwm)
                                  .v_b;
        },
        cycles);
    const double thev = us_per_step(
        [&](int k) {
            const Ref r = reference(k);
            // The inserted count is m rounded over 400 submodules. At k = 0 it is lround(0.05 ×
            // 400) = 20.
            sink = sink + arm.pre_step(r.i, static_cast<std::uint64_t>(std::lround(r.m * kSm))).v_eq;
        },
        cycles);

    std::printf("MMC arm, %d SMs, dt = 10 us, PS-PWM 150 Hz carriers (native, no Python)\n", kSm);
    std::printf("%-22s%14s%16s\n", "level", "us/step", "ms per 50 Hz");
    const struct {
        const char* name;
        double us;
    } rows[] = {{"L0 average", l0}, {"L1 multilevel", l1}, {"L2 SM-equivalent", l2}, {"L3 detailed (sort)", l3},
                {"ThevArm.pre_step", thev}};
    // Milliseconds per 50 Hz period are us/step × 2000 / 1000.
    for (const auto& row : rows) std::printf("%-22s%14.3f%16.3f\n", row.name, row.us, row.us * kCycle / 1e3);
    // Printing the final states and the sink makes every timed loop's result observable.
    std::printf("(checksum %g %g %g)\n", v0 + v1 + v2, static_cast<double>(sink), arm.total_stored_voltage());
    return 0;
}
