// Cost of one schedule evaluation (what a run pays per step and per event-iteration pass).
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>

#include "control/schedules.hpp"

namespace {

// Evaluates f at times 130 ns apart and adds the mask's first word to a volatile sink, so no call
// can be skipped. Against a 10 µs period that is about 77 calls per period, landing at shifting
// phases.
template <class F>
double ns_per_call(F&& f, int n) {
    volatile std::uint64_t sink = 0;
    const auto t0 = std::chrono::steady_clock::now();
    // Only the first word of the mask feeds the sink, which is enough to consume each result.
    for (int i = 0; i < n; ++i) sink = sink + f(i * 1.3e-7).words()[0];
    const auto t1 = std::chrono::steady_clock::now();
    (void)sink;
    return std::chrono::duration<double, std::nano>(t1 - t0).count() / n;
}

// The same loop for callables that return a time instead of a mask.
template <class F>
double ns_per_edge(F&& f, int n) {
    volatile double sink = 0;
    const auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < n; ++i) sink = sink + f(i * 1.3e-7);
    const auto t1 = std::chrono::steady_clock::now();
    (void)sink;
    return std::chrono::duration<double, std::nano>(t1 - t0).count() / n;
}

}  // namespace

int main() {
    // 5,000,000 calls per figure. The three-phase next_edge_after row uses a tenth of that.
    const int n = 5'000'000;
    using topology::SwitchStateMask;

    const sources::NativePwm2Switch pwm2(1e-5, 0.4, 2, true);
    std::vector<SwitchStateMask> masks;
    // Four one-hot masks over four switches, one for each window.
    for (int k = 0; k < 4; ++k) {
        SwitchStateMask m(4);
        m.set(static_cast<std::uint64_t>(k), true);
        masks.push_back(m);
    }
    // Window bounds at 0.25, 0.5, 0.75 and 1.0 of the 10 µs period pair with the masks above in
    // order.
    const sources::NativeMultiMaskPwm multi(1e-5, {0.25, 0.5, 0.75, 1.0}, masks);
    const sources::SwitchScheduleFn pwm_fn = sources::make_pwm_switch_fn(1e5, 0.4, 0, 2, 0.0);
    const sources::SwitchScheduleFn three =
        sources::make_three_phase_spwm_fn(1e4, 50.0, 0.8, {0, 1, 2, 3, 4, 5}, 6, 1e-7, 0.0, 0.0);
    const sources::NativePwm2Switch wide(1e-5, 0.4, 200, true);

    std::printf("%-34s %8.2f ns\n", "NativePwm2Switch()", ns_per_call(pwm2, n));
    std::printf("%-34s %8.2f ns\n", "NativeMultiMaskPwm() (4 windows)", ns_per_call(multi, n));
    std::printf("%-34s %8.2f ns\n", "make_pwm_switch_fn closure", ns_per_call(pwm_fn, n));
    std::printf("%-34s %8.2f ns\n", "make_three_phase_spwm_fn closure", ns_per_call(three, n));
    std::printf("%-34s %8.2f ns\n", "NativePwm2Switch() 200 bits (heap)", ns_per_call(wide, n));
    std::printf("%-34s %8.2f ns\n", "NativePwm2Switch::next_edge_after",
                ns_per_edge([&](double t) { return pwm2.next_edge_after(t); }, n));
    std::printf("%-34s %8.2f ns\n", "NativeMultiMaskPwm::next_edge_after",
                ns_per_edge([&](double t) { return multi.next_edge_after(t); }, n));
    // What a run pays where a maker's hold runs out, and the event-driven engine per edge.
    const sources::EdgeSchedule& pwm_edges = *sources::edge_schedule_of(pwm_fn);
    const sources::EdgeSchedule& three_edges = *sources::edge_schedule_of(three);
    std::printf("%-34s %8.2f ns\n", "NativePwm2Switch::hold_until",
                ns_per_edge([&](double t) { return pwm2.hold_until(t); }, n));
    std::printf("%-34s %8.2f ns\n", "make_pwm_switch_fn hold_until",
                ns_per_edge([&](double t) { return pwm_edges.hold_until(t); }, n));
    std::printf("%-34s %8.2f ns\n", "make_three_phase_spwm_fn hold_until",
                ns_per_edge([&](double t) { return three_edges.hold_until(t); }, n));
    std::printf("%-34s %8.2f ns\n", "make_pwm_switch_fn next_edge_after",
                ns_per_edge([&](double t) { return pwm_edges.next_edge_after(t); }, n));
    std::printf("%-34s %8.2f ns\n", "3-phase SPWM next_edge_after",
                ns_per_edge([&](double t) { return three_edges.next_edge_after(t); }, n / 10));
    return 0;
}
