// Dense propagator against the sparse factor over whole converter runs: ns per step of each path (best of
// several runs) and the largest difference of any state relative to that state's largest magnitude.
//
//   bench_dense_propagator [repeats]
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "numerics/cache.hpp"
#include "solvers/transient.hpp"
#include "tests/cpp/converters.hpp"

namespace {

struct Timed {
    solver::SimulationResult result;
    double ns_per_step = 0.0;
};

Timed timed(builder::CircuitBuilder& b, const converters::Converter& c, std::int64_t dense_order, int repeats) {
    Timed out;
    out.ns_per_step = 1e300;
    const solver::SwitchScheduleFn sched = c.schedule(b);
    for (int r = 0; r < repeats; ++r) {
        pwl::PwlStateSpaceCache cache(b.graph(), b.pool());
        cache.set_dense_propagator_order(dense_order);
        cache.build_lazy(c.dt);
        const solver::SimulationOptions o = circuits::window(0.25 * c.dt + c.t_end, c.dt, 0.25 * c.dt);
        const auto t0 = std::chrono::steady_clock::now();
        out.result = solver::run_transient(cache, b.graph(), b.pool(), o, sched, {}, false, {}, {}, nullptr, {},
                                           nullptr);
        const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        out.ns_per_step = std::min(out.ns_per_step, 1e9 * s / static_cast<double>(out.result.times.size()));
    }
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    const int repeats = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
    std::printf("%-22s %4s %8s | %10s %10s %7s | %s\n", "converter", "n", "steps", "sparse ns", "dense ns", "ratio",
                "max rel. difference");
    for (const converters::Converter& c : converters::table()) {
        builder::CircuitBuilder b;
        c.build(b);
        const Timed sparse = timed(b, c, 0, repeats);
        const Timed dense = timed(b, c, pwl::PwlStateSpaceCache::kDefaultDenseOrder, repeats);
        const std::int32_t n = sparse.result.states.state_size;
        double worst = 0.0;
        for (std::int32_t j = 0; j < n; ++j) {
            double scale = 0.0, diff = 0.0;
            for (std::uint64_t i = 0; i < sparse.result.states.num_samples; ++i) {
                scale = std::max(scale, std::fabs(sparse.result.states.row(i)[j]));
                diff = std::max(diff, std::fabs(dense.result.states.row(i)[j] - sparse.result.states.row(i)[j]));
            }
            if (scale > 0.0) worst = std::max(worst, diff / scale);
        }
        std::printf("%-22s %4d %8zu | %10.1f %10.1f %7.2f | %.2e\n", c.name.c_str(), n, sparse.result.times.size(),
                    sparse.ns_per_step, dense.ns_per_step, sparse.ns_per_step / dense.ns_per_step, worst);
    }
    return 0;
}
