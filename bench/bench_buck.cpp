// Fixed-step trapezoidal run of a 48 V -> 12 V buck converter (ideal switch at 100 kHz, duty 0.25, piecewise-
// linear freewheeling diode, 100 µH, 100 µF, 5 Ω) over 20 ms at dt = 10 ns: two million steps.
// Reports ns per step and recorded samples per second with and without output decimation, and counts the heap
// allocations made inside the steps once every mask has been built (expected: none).
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <vector>

#include <Eigen/Core>

#include "circuit/builder.hpp"
#include "numerics/cache.hpp"
#include "solvers/transient.hpp"
#include "tests/cpp/alloc_counter.hpp"
#include "tests/cpp/circuits.hpp"

using alloc_counter::g_heap_allocations;

namespace {

// At dt = 10 ns, 20 ms is 2,000,000 steps, and kTEnd - 1e-3 marks where the window for the output
// average begins.
constexpr double kDt = 10e-9, kTEnd = 20e-3;

using circuits::Buck;

// The result of one timed run: wall time of run_transient alone, the step count the options imply,
// the samples actually recorded, and the mean output voltage over the final millisecond.
struct Timing {
    double seconds = 0.0;
    std::uint64_t steps = 0;
    std::uint64_t samples = 0;
    double v_avg_last_ms = 0.0;
};

// Builds a fresh circuit and cache on each call, so no repetition reuses segments another
// repetition has already built.
Timing timed_run(std::uint64_t store_every) {
    Buck k;
    pwl::PwlStateSpaceCache cache(k.b.graph(), k.b.pool());
    cache.build_lazy(kDt);
    const solver::SwitchScheduleFn sched = k.schedule(kDt);
    solver::SimulationOptions o;
    o.t_end = kTEnd;
    o.dt = kDt;
    o.store_every = store_every;

    // Only run_transient sits between the two clock reads, so circuit and cache set-up stay out of
    // the figure.
    const auto t0 = std::chrono::steady_clock::now();
    const solver::SimulationResult r = solver::run_transient(cache, k.b.graph(), k.b.pool(), o, sched, {}, false, {},
                                                             {}, nullptr, {}, nullptr);
    const auto t1 = std::chrono::steady_clock::now();

    Timing out;
    out.seconds = std::chrono::duration<double>(t1 - t0).count();
    // Steps come from the options and not from r.times, because with store_every above 1 the
    // result holds only every store_every-th sample.
    out.steps = o.expected_step_count();
    out.samples = r.states.num_samples;
    double sum = 0.0;
    std::uint64_t n = 0;
    // The half-step margin keeps a sample at exactly 19 ms out of the window despite rounding. At
    // store_every 1000 (one sample per 10 µs) about 100 samples are averaged; at 1, about 100,000.
    for (std::uint64_t i = 0; i < r.times.size(); ++i)
        if (r.times[i] > kTEnd - 1e-3 + 0.5 * kDt) {
            sum += r.states.row(i)[k.out];
            ++n;
        }
    // With no sample in the window the average is reported as 0.
    out.v_avg_last_ms = n ? sum / static_cast<double>(n) : 0.0;
    return out;
}

// Allocations inside the steps after the first 50 periods (all masks built, every buffer sized).
void allocation_check() {
    Buck k;
    pwl::PwlStateSpaceCache cache(k.b.graph(), k.b.pool());
    cache.build_lazy(kDt);
    const solver::SwitchScheduleFn sched = k.schedule(kDt);
    solver::SimulationOptions o;
    // 2 ms is 200 periods at 100 kHz, so about 150 periods fall after the 500 µs warm-up and are
    // counted.
    o.t_end = 2e-3;
    o.dt = kDt;

    std::uint64_t last = 0, in_steps = 0, steps_seen = 0, worst = 0;
    const solver::StepObserverFn observer = [&](double t, const Eigen::VectorXd&) {
        const std::uint64_t now = g_heap_allocations.load(std::memory_order_relaxed);
        if (t > 500e-6) {
            // last is updated on every call, warm-up included, so each difference covers exactly
            // the allocations since the previous step's observer call.
            const std::uint64_t d = now - last;
            in_steps += d;
            worst = d > worst ? d : worst;
            ++steps_seen;
        }
        // The counter is read again at the end rather than reusing now, so the next step's count
        // starts after this body has finished.
        last = g_heap_allocations.load(std::memory_order_relaxed);
    };
    const std::uint64_t before = g_heap_allocations.load();
    const solver::SimulationResult r = solver::run_transient(cache, k.b.graph(), k.b.pool(), o, sched, {}, false, {},
                                                             observer, nullptr, {}, nullptr);
    // This total also covers cache building, mask construction and result storage, unlike
    // in_steps.
    const std::uint64_t whole = g_heap_allocations.load() - before;
    std::printf("allocations: %llu in %llu steps after warm-up (worst step %llu); whole run incl. set-up %llu; "
                "%zu commutations recorded\n",
                static_cast<unsigned long long>(in_steps), static_cast<unsigned long long>(steps_seen),
                static_cast<unsigned long long>(worst), static_cast<unsigned long long>(whole),
                r.commutation_events.size());
}

}  // namespace

int main() {
    std::printf("buck 48 V -> %.4f V (analytic CCM average), dt = %.0e s, %.0f ms\n", Buck::analytic_average(), kDt,
                kTEnd * 1e3);
    for (std::uint64_t store_every : {std::uint64_t{1}, std::uint64_t{100}, std::uint64_t{1000}}) {
        Timing best;
        for (int rep = 0; rep < 3; ++rep) {
            const Timing t = timed_run(store_every);
            // The first repetition seeds best. After that, only a faster run replaces it, so
            // machine noise can only lengthen the runs that are discarded.
            if (rep == 0 || t.seconds < best.seconds) best = t;
        }
        // For example, 0.04 s over 2,000,000 steps prints 20.0 ns/step.
        std::printf("store_every %5llu: %llu steps in %.3f s = %.1f ns/step, %llu samples = %.3g samples/s, "
                    "avg Vout (last ms) %.4f V\n",
                    static_cast<unsigned long long>(store_every), static_cast<unsigned long long>(best.steps),
                    best.seconds, best.seconds * 1e9 / static_cast<double>(best.steps),
                    static_cast<unsigned long long>(best.samples), static_cast<double>(best.samples) / best.seconds,
                    best.v_avg_last_ms);
    }
    allocation_check();
    return 0;
}
