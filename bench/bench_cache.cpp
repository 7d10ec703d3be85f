// Cached-solve throughput of the per-mask factor cache, and a check that a cached step allocates nothing.
//
//   bench_cache [steps]
//
// Two circuits: a buck converter (switch, freewheeling diode, LC filter, load) and a 1,000-node RC ladder with
// six switches to ground. Each is stepped with the trapezoidal companion history for its capacitors and
// inductors, the switch mask following a PWM pattern. Allocations are counted by replacing the global
// operator new and malloc; after warm-up (every visited mask resident) a cached step must count zero.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include <Eigen/Core>

#include "circuit/builder.hpp"
#include "circuit/pool.hpp"
#include "numerics/cache.hpp"

// ---------------------------------------------------------------- allocation counting

namespace {
std::atomic<long long> g_new_calls{0};
std::atomic<long long> g_malloc_calls{0};
}  // namespace

extern "C" void* __libc_malloc(std::size_t);
extern "C" void* __libc_calloc(std::size_t, std::size_t);
extern "C" void* __libc_realloc(void*, std::size_t);

// Eigen allocates through malloc, the standard library through operator new (which calls malloc): count both.
extern "C" void* malloc(std::size_t n) {
    g_malloc_calls.fetch_add(1, std::memory_order_relaxed);
    return __libc_malloc(n);
}
extern "C" void* calloc(std::size_t a, std::size_t b) {
    g_malloc_calls.fetch_add(1, std::memory_order_relaxed);
    return __libc_calloc(a, b);
}
extern "C" void* realloc(void* p, std::size_t n) {
    g_malloc_calls.fetch_add(1, std::memory_order_relaxed);
    return __libc_realloc(p, n);
}

void* operator new(std::size_t n) {
    g_new_calls.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(n ? n : 1)) return p;
    throw std::bad_alloc();
}
void* operator new[](std::size_t n) {
    g_new_calls.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(n ? n : 1)) return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace {

using Clock = std::chrono::steady_clock;
using topology::SwitchStateMask;

struct Companion {
    // Capacitors: node pair and 2C/dt; inductors: current unknown, node pair and 2L/dt.
    struct Cap {
        int a, b;
        double g;
        double i = 0;
    };
    struct Ind {
        int k, a, b;
        double r;
        double v = 0;
    };
    std::vector<Cap> caps;
    std::vector<Ind> inds;

    static double volt(const Eigen::VectorXd& x, int n) { return n < 0 ? 0.0 : x[n]; }

    // b_step of the next step from the present state.
    void rhs(const Eigen::VectorXd& x, Eigen::VectorXd& b) const {
        b.setZero();
        for (const auto& c : caps) {
            const double ih = c.g * (volt(x, c.a) - volt(x, c.b)) + c.i;
            if (c.a >= 0) b[c.a] -= ih;
            if (c.b >= 0) b[c.b] += ih;
        }
        for (const auto& l : inds) b[l.k] += l.r * x[l.k] + l.v;
    }
    void update(const Eigen::VectorXd& x_prev, const Eigen::VectorXd& x) {
        for (auto& c : caps) {
            const double dv = (volt(x, c.a) - volt(x, c.b)) - (volt(x_prev, c.a) - volt(x_prev, c.b));
            c.i = c.g * dv - c.i;
        }
        for (auto& l : inds) l.v = volt(x, l.a) - volt(x, l.b);
    }
};

struct Bench {
    builder::CircuitBuilder cb;
    Companion hist;
    double dt = 1e-7;
    std::vector<SwitchStateMask> pwm;  // mask of each step within one switching period
};

void add_cap(Bench& bn, const std::string& name, const std::string& a, const std::string& b, double C) {
    bn.cb.add_capacitor(name, a, b, C);
    auto id = [&](const std::string& s) { return s == "0" ? -1 : bn.cb.node_id_of(s); };
    bn.hist.caps.push_back({id(a), id(b), 2.0 * C / bn.dt});
}

void make_buck(Bench& bn) {
    auto& cb = bn.cb;
    cb.add_voltage_source("Vin", "vin", "0", 48.0);
    cb.add_switch("S1", "vin", "sw", 1e3, 1e-6);
    cb.add_diode("D1", "0", "sw", 1e3, 1e-9);
    cb.add_inductor("L1", "sw", "out", 100e-6);
    add_cap(bn, "C1", "out", "0", 100e-6);
    cb.add_resistor("Rload", "out", "0", 5.0);
    const int k = cb.pool().branch_var_id_for_inductor(cb.branch_id_of("L1"), cb.graph());
    bn.hist.inds.push_back({k, cb.node_id_of("sw"), cb.node_id_of("out"), 2.0 * 100e-6 / bn.dt});
    // 100 kHz at dt = 0.1 µs: 100 steps per period, duty 0.25; the diode conducts while the switch is off.
    for (int s = 0; s < 100; ++s) {
        SwitchStateMask m(2);
        const bool on = s < 25;
        m.set(0, on);
        m.set(1, !on);
        bn.pwm.push_back(m);
    }
}

void make_ladder(Bench& bn, int nodes, int switches) {
    auto& cb = bn.cb;
    cb.add_voltage_source("V1", "n0", "0", 10.0);
    for (int i = 0; i + 1 < nodes; ++i) {
        const std::string a = "n" + std::to_string(i), b = "n" + std::to_string(i + 1);
        cb.add_resistor("R" + std::to_string(i), a, b, 0.1);
        add_cap(bn, "C" + std::to_string(i), b, "0", 1e-6);
    }
    for (int s = 0; s < switches; ++s) {
        const int at = (s + 1) * nodes / (switches + 1);
        cb.add_switch("S" + std::to_string(s), "n" + std::to_string(at), "0", 10.0, 1e-6);
    }
    // Each switch toggles at its own rate, so the run walks through all 2^switches masks.
    for (int step = 0; step < (1 << switches); ++step) {
        SwitchStateMask m(static_cast<std::uint64_t>(switches));
        m.words()[0] = static_cast<std::uint64_t>(step ^ (step >> 1));
        bn.pwm.push_back(m);
    }
}

struct Figures {
    double build_ms = 0;
    double steps_per_s = 0;
    double solves_only_per_s = 0;
    long long new_calls = 0, malloc_calls = 0;
    std::size_t segments = 0;
    Eigen::Index unknowns = 0;
    double probe = 0;
};

Figures run(Bench& bn, long steps, bool lazy, int probe_node,
            std::int64_t dense_order = pwl::PwlStateSpaceCache::kDefaultDenseOrder) {
    Figures f;
    pwl::PwlStateSpaceCache cache(bn.cb.graph(), bn.cb.pool());
    cache.set_dense_propagator_order(dense_order);
    const auto t0 = Clock::now();
    if (lazy)
        cache.build_lazy(bn.dt);
    else
        cache.build(bn.dt);
    f.build_ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    const auto n = static_cast<Eigen::Index>(bn.cb.pool().state_size(bn.cb.graph()));
    f.unknowns = n;
    pwl::CacheUseGuard guard(cache);

    Eigen::VectorXd x = Eigen::VectorXd::Zero(n), x_prev = x, b = x;
    auto step = [&](long i) {
        const SwitchStateMask& m = bn.pwm[static_cast<std::size_t>(i) % bn.pwm.size()];
        bn.hist.rhs(x, b);
        x_prev = x;
        cache.solve(m, b, x);
        bn.hist.update(x_prev, x);
    };

    // Warm-up: one pass over every mask of the pattern, plus a sub-step entry.
    const long warm = static_cast<long>(bn.pwm.size()) * 2;
    for (long i = 0; i < warm; ++i) step(i);
    cache.solve_at(bn.pwm[0], bn.dt / 2, b, x_prev);

    const long long new0 = g_new_calls.load(), malloc0 = g_malloc_calls.load();
    const auto t1 = Clock::now();
    for (long i = 0; i < steps; ++i) step(warm + i);
    const double secs = std::chrono::duration<double>(Clock::now() - t1).count();
    for (int r = 0; r < 100; ++r) cache.solve_at(bn.pwm[0], bn.dt / 2, b, x_prev);  // off-step hits
    f.new_calls = g_new_calls.load() - new0;
    f.malloc_calls = g_malloc_calls.load() - malloc0;
    f.steps_per_s = static_cast<double>(steps) / secs;

    // Solves alone (no history bookkeeping), cycling the masks.
    const auto t2 = Clock::now();
    for (long i = 0; i < steps; ++i) cache.solve(bn.pwm[static_cast<std::size_t>(i) % bn.pwm.size()], b, x_prev);
    f.solves_only_per_s = static_cast<double>(steps) / std::chrono::duration<double>(Clock::now() - t2).count();

    f.segments = cache.num_built_segments();
    f.probe = x[probe_node];
    return f;
}

void report(const char* name, const Figures& f) {
    std::printf("%-34s n=%-5ld segments=%-4zu build %8.2f ms | steps/s %10.0f | solves/s %10.0f | allocations "
                "after warm-up: new=%lld malloc=%lld\n",
                name, static_cast<long>(f.unknowns), f.segments, f.build_ms, f.steps_per_s, f.solves_only_per_s,
                f.new_calls, f.malloc_calls);
}

}  // namespace

int main(int argc, char** argv) {
    const long steps = argc > 1 ? std::atol(argv[1]) : 200000;
    bool clean = true;

    // The counter must see allocations at all, or a zero below would prove nothing.
    {
        const long long before = g_malloc_calls.load();
        Eigen::VectorXd probe(1000);
        probe.setZero();
        if (g_malloc_calls.load() == before) {
            std::printf("allocation counter is not wired up\n");
            return 2;
        }
    }

    {
        Bench buck;
        make_buck(buck);
        const Figures f = run(buck, steps, false, buck.cb.node_id_of("out"));
        report("buck converter (eager)", f);
        std::printf("  output after %.2f ms: %.3f V (duty 0.25 of 48 V -> about 12 V)\n",
                    (static_cast<double>(steps) + 200) * buck.dt * 1e3, f.probe);
        clean = clean && f.new_calls == 0 && f.malloc_calls == 0;
    }
    for (const bool lazy : {false, true}) {
        Bench ladder;
        make_ladder(ladder, 1000, 6);
        const long ladder_steps = steps / 10;
        const Figures f = run(ladder, ladder_steps, lazy, ladder.cb.node_id_of("n999"));
        report(lazy ? "1000-node switched ladder (lazy)" : "1000-node switched ladder (eager)", f);
        clean = clean && f.new_calls == 0 && f.malloc_calls == 0;
    }
    // Where the dense propagator stops paying: solves per second of small ladders, dense block against the sparse
    // factor (this table sets kDefaultDenseOrder).
    std::printf("dense propagator vs sparse factor (solves/s, switched RC ladders):\n");
    for (const int nodes : {3, 6, 10, 14, 18, 24, 32, 48, 64}) {
        Figures by[2];
        for (int dense = 0; dense < 2; ++dense) {
            Bench ladder;
            make_ladder(ladder, nodes, 2);
            by[dense] = run(ladder, steps, false, ladder.cb.node_id_of("n1"), dense != 0 ? 64 : 0);
            clean = clean && by[dense].new_calls == 0 && by[dense].malloc_calls == 0;
        }
        std::printf("  n=%-3ld sparse %10.0f  dense %10.0f  ratio %.2f\n", static_cast<long>(by[0].unknowns),
                    by[0].solves_only_per_s, by[1].solves_only_per_s, by[1].solves_only_per_s / by[0].solves_only_per_s);
    }
    std::printf("%s\n", clean ? "cached steps allocate nothing after warm-up" : "ALLOCATIONS IN CACHED STEPS");
    return clean ? 0 : 1;
}
