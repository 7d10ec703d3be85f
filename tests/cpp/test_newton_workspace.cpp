// Newton solves that share a workspace: the same answers as independent solves, bit for bit, whether the
// Jacobian keeps its pattern (the analysis is reused) or changes it (it is redone); and a run's Newton steps
// no longer pay an analysis and a fresh set of buffers per iteration.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include <Eigen/Sparse>

#include "circuit/builder.hpp"
#include "numerics/cache.hpp"
#include "numerics/newton.hpp"
#include "numerics/refresh.hpp"
#include "solvers/transient.hpp"

#include "alloc_counter.hpp"
#include "circuits.hpp"

using Eigen::VectorXd;
using SpMat = Eigen::SparseMatrix<double>;

namespace {

// v_in, v_a, i_src: 5 V source, 1 kΩ from in to a, a Shockley-like current from a to ground stamped by hand.
pwl::PwlSegment divider() {
    pwl::PwlSegment seg;
    const double G = 1e-3;
    std::vector<Eigen::Triplet<double>> t = {{0, 0, G}, {0, 1, -G}, {1, 0, -G}, {1, 1, G}, {0, 2, 1.0}, {2, 0, 1.0}};
    seg.A.resize(3, 3);
    seg.A.setFromTriplets(t.begin(), t.end());
    seg.A.makeCompressed();
    seg.b_constant = VectorXd::Zero(3);
    seg.b_constant[2] = -5.0;
    seg.state_size = 3;
    return seg;
}

// Odd calls also couple the diode current to the source row: another pattern of A + J.
struct HandDiode {
    int calls = 0;
    double operator()(const VectorXd& x, SpMat& J, VectorXd& F, const topology::Graph&, const pwl::DevicePool&) {
        J.setZero();
        F.setZero();
        const double e = std::exp(x[1] / 0.025852);
        F[1] = 1e-12 * (e - 1.0);
        J.coeffRef(1, 1) = 1e-12 * e / 0.025852;
        if (pattern_changes && (calls++ % 2 == 1)) J.coeffRef(2, 1) = 0.0;
        return std::fabs(F[1]);
    }
    bool pattern_changes = false;
};

}  // namespace

TEST(NewtonWorkspace, SharedWorkspaceGivesTheIndependentSolvesAnswers) {
    const pwl::PwlSegment seg = divider();
    const topology::Graph g;
    const pwl::DevicePool pool;
    for (const bool pattern_changes : {false, true}) {
        SCOPED_TRACE(pattern_changes);
        HandDiode shared_fn, fresh_fn;
        shared_fn.pattern_changes = fresh_fn.pattern_changes = pattern_changes;
        const pwl::NonlinearRefreshFn shared = std::ref(shared_fn), fresh = std::ref(fresh_fn);
        pwl::NewtonWorkspace ws;
        VectorXd x = (VectorXd(3) << 5.0, 0.7, 0.0).finished();
        for (int k = 0; k < 6; ++k) {
            const VectorXd b_extra = (VectorXd(3) << 0.0, -1e-3 * k, 0.0).finished();
            const VectorXd expected =
                pwl::solve_with_newton(seg, fresh, g, pool, x, b_extra, 100, 1e-9, 1e-9, k % 2 == 1, false);
            pwl::solve_with_newton(seg, shared, g, pool, x, b_extra, 100, 1e-9, 1e-9, k % 2 == 1, false, ws);
            EXPECT_EQ(x, expected) << k;
        }
        EXPECT_NEAR(x[1], 0.6, 0.1);  // a forward-biased junction
    }
}

TEST(NewtonWorkspace, RunStepsReuseTheAnalysis) {
    if (!alloc_counter::kCounting) GTEST_SKIP() << "allocations are not counted under the address sanitizer";
    // Half-wave rectifier with a Shockley diode into an RC load: every step is a Newton solve.
    builder::CircuitBuilder b;
    b.add_sine_voltage_source("VS", "in", "gnd", 0.0, 10.0, 1e3);
    b.add_shockley_diode("D1", "in", "out", 1e-12, 1.0, 0.025852);
    b.add_resistor("RL", "out", "gnd", 1e3);
    b.add_capacitor("C1", "out", "gnd", 1e-6);
    pwl::PwlStateSpaceCache cache(b.graph(), b.pool());
    cache.build_lazy(1e-6);
    std::uint64_t last = 0, worst = 0, steps = 0;
    const solver::StepObserverFn observe = [&](double t, const VectorXd&) {
        const std::uint64_t now = alloc_counter::g_heap_allocations.load(std::memory_order_relaxed);
        if (t > 1e-4) {
            worst = std::max(worst, now - last);
            ++steps;
        }
        last = alloc_counter::g_heap_allocations.load(std::memory_order_relaxed);
    };
    const solver::SimulationResult r = solver::run_transient(
        cache, b.graph(), b.pool(), circuits::window(1e-3, 1e-6), circuits::all_off(b), {}, false,
        pwl::make_combined_diode_mosfet_refresh(), observe, nullptr, {}, nullptr);
    ASSERT_GT(steps, 800u);
    // What is left is the refresh's own Jacobian assembly and the sum A + J (about 40 allocations); a fresh
    // analysis and factor per iteration, as before the workspace, came to well over a hundred.
    EXPECT_LE(worst, 64u);
    EXPECT_GT(r.states.row(r.states.num_samples - 1)[b.node_id_of("out")], 1.0);
}
