// Allocation count of the TR-BDF2 steps, in an executable of its own: the counter replaces the allocator.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <optional>

#include <Eigen/Core>

#include "control/schedules.hpp"
#include "numerics/cache.hpp"
#include "solvers/transient_trbdf2.hpp"

#include "alloc_counter.hpp"
#include "circuits.hpp"

using Eigen::VectorXd;
using solver::TrBdf2Options;

// After the first periods have visited every mask and step length, the steps allocate nothing but the occasional
// growth of the result's sample buffers.
TEST(TransientTrBdf2, SteadyStepsAllocateOnlyToGrowTheResult) {
    circuits::Buck buck;
    const double T = 1.0 / circuits::Buck::f;
    const sources::NativePwm2Switch pwm(T, circuits::Buck::duty, static_cast<std::int32_t>(buck.b.graph().num_switches()), true);
    pwl::PwlStateSpaceCache cache(buck.b.graph(), buck.b.pool());
    TrBdf2Options o;
    o.t_end = 6e-3;
    o.rtol = 1e-6;
    o.atol = 1e-9;
    o.h_max = T / 4;
    std::uint64_t last = 0, counted = 0, steps = 0;
    const solver::StepObserverFn observer = [&](double t, const VectorXd&) {
        const std::uint64_t now = alloc_counter::g_heap_allocations.load(std::memory_order_relaxed);
        if (t > 3e-3) {
            counted += now - last;
            ++steps;
        }
        last = alloc_counter::g_heap_allocations.load(std::memory_order_relaxed);
    };
    solver::run_transient_trbdf2(cache, buck.b.graph(), buck.b.pool(), o, [&](double t) { return pwm(t); }, {},
                                 std::nullopt, nullptr, [&](double t) { return pwm.next_edge_after(t); }, {}, observer,
                                 {}, nullptr);
    ASSERT_GT(steps, 1000u);
    EXPECT_LT(counted, 24u) << "over " << steps << " steps";  // a handful of doublings of three buffers
}
