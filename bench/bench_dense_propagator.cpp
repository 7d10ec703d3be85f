// Dense propagator against the sparse factor over whole converter runs: ns per step of each path (best of
// several runs) and the largest difference of any state relative to that state's largest magnitude. The last
// column is the runs' own sensitivity: the same difference between the dense run and one whose propagator entries
// were each moved by one unit in the last place. Where it is as large as the paths' difference, that difference is
// no fault of either path: rounding apart by one unit grows that much over the run (the trapezoidal rule's
// undamped mode on a node held only by off-state conductances, seen from the inductor current through 1/g).
//
//   bench_dense_propagator [repeats]
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <exception>

#include "numerics/cache.hpp"
#include "solvers/transient.hpp"
#include "tests/cpp/converters.hpp"
#include "tests/cpp/weak_ties.hpp"

namespace {

struct Timed {
    solver::SimulationResult result;
    double ns_per_step = 0.0;
};

Timed timed(builder::CircuitBuilder& b, const converters::Converter& c, std::int64_t dense_order, int repeats) {
    Timed out;
    out.ns_per_step = 1e300;
    // Native schedule objects as a Python script hands them over (held between their edges), others as they are.
    const solver::SwitchScheduleFn sched = c.held ? c.held(b) : c.schedule(b);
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

// The dense run with every propagator entry of every mask moved one unit in the last place toward zero.
solver::SimulationResult with_propagators_one_ulp_off(builder::CircuitBuilder& b, const converters::Converter& c) {
    pwl::PwlStateSpaceCache cache(b.graph(), b.pool());
    cache.build_lazy(c.dt);
    const std::uint64_t w = b.graph().num_switches();
    for (std::uint64_t bits = 0; bits < (std::uint64_t{1} << w); ++bits) {
        topology::SwitchStateMask mask(w);
        for (std::uint64_t k = 0; k < w; ++k) mask.set(k, ((bits >> k) & 1u) != 0);
        try {
            // The cache's own segment, rounded differently on purpose.
            auto& seg = const_cast<pwl::PwlSegment&>(cache.segment_for(mask));
            for (Eigen::Index k = 0; k < seg.propagator.size(); ++k)
                seg.propagator.data()[k] = std::nextafter(seg.propagator.data()[k], 0.0);
        } catch (const std::exception&) {
            // a mask the circuit cannot be in (singular): never visited
        }
    }
    const solver::SimulationOptions o = circuits::window(0.25 * c.dt + c.t_end, c.dt, 0.25 * c.dt);
    return solver::run_transient(cache, b.graph(), b.pool(), o, c.held ? c.held(b) : c.schedule(b), {}, false, {}, {},
                                 nullptr, {}, nullptr);
}

// Largest difference of any state between two runs, relative to that state's largest magnitude in the first.
double worst_difference(const solver::SimulationResult& a, const solver::SimulationResult& b) {
    double worst = 0.0;
    for (std::int32_t j = 0; j < a.states.state_size; ++j) {
        double scale = 0.0, diff = 0.0;
        for (std::uint64_t i = 0; i < std::min(a.states.num_samples, b.states.num_samples); ++i) {
            scale = std::max(scale, std::fabs(a.states.row(i)[j]));
            diff = std::max(diff, std::fabs(b.states.row(i)[j] - a.states.row(i)[j]));
        }
        if (scale > 0.0) worst = std::max(worst, diff / scale);
    }
    return worst;
}

}  // namespace

int main(int argc, char** argv) {
    const int repeats = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
    std::printf("%-22s %4s %8s | %10s %10s %7s | %18s | %s\n", "converter", "n", "steps", "sparse ns", "dense ns",
                "ratio", "dense vs sparse", "dense vs P one ulp off");
    for (const converters::Converter& c : converters::table()) {
        builder::CircuitBuilder b;
        c.build(b);
        const Timed sparse = timed(b, c, 0, repeats);
        const Timed dense = timed(b, c, pwl::PwlStateSpaceCache::kDefaultDenseOrder, repeats);
        const std::int32_t n = sparse.result.states.state_size;
        const solver::SimulationResult shifted = with_propagators_one_ulp_off(b, c);
        std::printf("%-22s %4d %8zu | %10.1f %10.1f %7.2f | %18.2e | %.2e\n", c.name.c_str(), n,
                    sparse.result.times.size(), sparse.ns_per_step, dense.ns_per_step,
                    sparse.ns_per_step / dense.ns_per_step, worst_difference(sparse.result, dense.result),
                    worst_difference(dense.result, shifted));
    }
    // Capacitors held only by off conductances or a weak bleeder for part of each period: those masks keep the
    // sparse factor (the dense product would not give its answer), the others the dense block. What the
    // fallback costs is the default's time against the all-sparse one, and against the grounded converters above.
    std::printf("\n%-30s %4s %8s | %10s %10s %7s | %18s\n", "weakly tied (g_off 1 nS)", "n", "steps", "sparse ns",
                "default ns", "ratio", "default vs sparse");
    for (const weak_ties::Family& f : weak_ties::family()) {
        builder::CircuitBuilder b;
        f.build(b, 1e-9);
        const converters::Converter c{f.name, [](builder::CircuitBuilder&) {}, f.schedule, f.dt, f.t_end};
        const Timed sparse = timed(b, c, 0, repeats);
        const Timed dflt = timed(b, c, pwl::PwlStateSpaceCache::kDefaultDenseOrder, repeats);
        std::printf("%-30s %4d %8zu | %10.1f %10.1f %7.2f | %18.2e\n", (f.name + " " + std::to_string(f.dt)).c_str(),
                    sparse.result.states.state_size, sparse.result.times.size(), sparse.ns_per_step, dflt.ns_per_step,
                    sparse.ns_per_step / dflt.ns_per_step, worst_difference(sparse.result, dflt.result));
    }
    return 0;
}
