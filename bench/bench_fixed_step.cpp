// The fixed-step run's cost per step on the two converters of bench_vs_ngspice.py (48 V buck, 12 V -> 30 V
// boost), at 10 ns with every sample recorded, driven by the native PWM as a Python script drives them: best of
// several runs, so the figure is the kernel's and not the machine's noise. The ngspice side is in the Python
// benchmark; this one isolates the kernel for profiling.
//
//   bench_fixed_step [repeats] [t_end] [store_every]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>

#include "circuit/builder.hpp"
#include "control/schedules.hpp"
#include "numerics/cache.hpp"
#include "solvers/transient.hpp"

namespace {

constexpr double kRSwitch = 1e-3, kRDiode = 0.1, kFsw = 100e3, kDt = 10e-9;

void buck(builder::CircuitBuilder& b) {
    b.add_voltage_source("Vin", "in", "0", 48.0);
    b.add_switch("S1", "in", "sw", 1.0 / kRSwitch, 1e-9);
    b.add_diode("D1", "0", "sw", 1.0 / kRDiode, 1e-9, 0.0);
    b.add_inductor("L1", "sw", "out", 100e-6);
    b.add_capacitor("C1", "out", "0", 100e-6);
    b.add_resistor("Rload", "out", "0", 5.0);
}

void boost(builder::CircuitBuilder& b) {
    b.add_voltage_source("Vin", "in", "0", 12.0);
    b.add_switch("S1", "sw", "0", 1.0 / kRSwitch, 1e-9);
    b.add_diode("D1", "sw", "out", 1.0 / kRDiode, 1e-9, 0.0);
    b.add_inductor("L1", "in", "sw", 50e-6);
    b.add_capacitor("C1", "out", "0", 47e-6);
    b.add_resistor("Rload", "out", "0", 20.0);
}

struct Case {
    const char* name;
    void (*build)(builder::CircuitBuilder&);
    double duty;
};

}  // namespace

int main(int argc, char** argv) {
    const int repeats = argc > 1 ? std::max(1, std::atoi(argv[1])) : 7;
    const double t_end = argc > 2 ? std::atof(argv[2]) : 5e-3;
    const long store_every = argc > 3 ? std::max(1L, std::atol(argv[3])) : 1;
    std::printf("%-8s %9s | %10s %10s | %s\n", "circuit", "steps", "best ns", "median ns", "last V(out)");
    for (const Case& c : {Case{"buck", buck, 0.25}, Case{"boost", boost, 0.6}}) {
        builder::CircuitBuilder b;
        c.build(b);
        const sources::NativePwm2Switch pwm(1.0 / kFsw, c.duty, static_cast<std::int32_t>(b.graph().num_switches()),
                                            true);
        // As a Python script's NativePwm2Switch reaches the run: a held schedule, evaluated at its edges only.
        const solver::SwitchScheduleFn sched = sources::held_schedule(pwm);
        solver::SimulationOptions o;
        o.t_start = 0.25 * kDt;
        o.t_end = o.t_start + t_end;
        o.dt = kDt;
        o.store_every = static_cast<std::uint64_t>(store_every);
        std::vector<double> ns;
        double v_out = 0.0;
        std::uint64_t steps = 0;
        for (int r = 0; r < repeats; ++r) {
            pwl::PwlStateSpaceCache cache(b.graph(), b.pool());
            cache.build_lazy(kDt);
            const auto t0 = std::chrono::steady_clock::now();
            const solver::SimulationResult res =
                solver::run_transient(cache, b.graph(), b.pool(), o, sched, {}, false, {}, {}, nullptr, {}, nullptr);
            const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
            steps = o.expected_step_count();
            ns.push_back(1e9 * s / static_cast<double>(steps));
            v_out = res.states.row(res.states.num_samples - 1)[b.node_id_of("out")];
        }
        std::sort(ns.begin(), ns.end());
        std::printf("%-8s %9llu | %10.1f %10.1f | %.6f\n", c.name, static_cast<unsigned long long>(steps), ns.front(),
                    ns[ns.size() / 2], v_out);
    }
    return 0;
}
