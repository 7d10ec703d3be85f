#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include <Eigen/Core>
#include <Eigen/SparseCore>

#include "circuit/builder.hpp"
#include "numerics/cache.hpp"
#include "numerics/cancelled.hpp"
#include "numerics/refresh.hpp"
#include "solvers/aborted.hpp"
#include "solvers/transient.hpp"

#include "alloc_counter.hpp"
#include "circuits.hpp"
#include "test_util.hpp"
#include "weak_ties.hpp"

// ---- fixtures -----------------------------------------------------------------------------------------------

using test_util::message_of;
using alloc_counter::g_heap_allocations;
using builder::CircuitBuilder;
using circuits::all_off;
using circuits::Buck;
using Eigen::VectorXd;
using solver::SimulationAborted;
using solver::SimulationOptions;
using solver::SimulationResult;
using solver::SolverSnapshot;
using solver::SwitchScheduleFn;
using topology::SwitchStateMask;

namespace {

constexpr double kPi = 3.141592653589793;

SimulationOptions window(double t_start, double t_end, double dt) {
    SimulationOptions o;
    o.t_start = t_start;
    o.t_end = t_end;
    o.dt = dt;
    return o;
}

struct Args {
    const SwitchScheduleFn* schedule = nullptr;
    solver::BExtraFn b_extra;
    bool dc = false;
    solver::NonlinearRefreshFn refresh;
    solver::StepObserverFn observer;
    const VectorXd* initial = nullptr;
    solver::ShouldContinueFn should_continue;
    const SolverSnapshot* resume = nullptr;
};

SimulationResult run(const pwl::PwlStateSpaceCache& cache, const CircuitBuilder& b, const SimulationOptions& o,
                     const Args& r) {
    const SwitchScheduleFn none;
    return solver::run_transient(cache, b.graph(), b.pool(), o, r.schedule ? *r.schedule : none, r.b_extra, r.dc,
                                 r.refresh, r.observer, r.initial, r.should_continue, r.resume);
}

// A refresh that stamps nothing: it makes the run take its Newton path on a linear circuit.
double empty_refresh(const VectorXd&, Eigen::SparseMatrix<double>& J, VectorXd& F, const topology::Graph&,
                     const pwl::DevicePool&) {
    J.setZero();
    F.setZero(J.rows());
    return 0.0;
}

// 1 V source, 1 kΩ, 1 µF: nodes in (0), out (1), source current (2).
void rc(CircuitBuilder& b) {
    b.add_voltage_source("V1", "in", "gnd", 1.0);
    b.add_resistor("R1", "in", "out", 1e3);
    b.add_capacitor("C1", "out", "gnd", 1e-6);
}

// The RC circuit with its cache built for dt = 1 µs and an all-off schedule: the set-up most runs here start from.
class RcRun : public ::testing::Test {
protected:
    RcRun() : cache(built_rc(b).graph(), b.pool()), sched(all_off(b)) { cache.build_lazy(1e-6); }
    static CircuitBuilder& built_rc(CircuitBuilder& b) {
        rc(b);
        return b;
    }
    CircuitBuilder b;
    pwl::PwlStateSpaceCache cache;
    const SwitchScheduleFn sched;
};
// One fixture, a suite name per section.
using TransientSetupRc = RcRun;
using TransientStepsRc = RcRun;
using TransientRecoveryRc = RcRun;

// Two diodes that hand conduction to each other on every pass: each diode's anode is driven by a VCVS from the
// other diode's sense node (2 − 1.5·v_sense), and a sense node sits at 1 V when its diode blocks and near the
// anode voltage when it conducts. A on/B off gives A off/B on and back.
struct SwappingDiodes {
    CircuitBuilder b;
    SwappingDiodes() {
        b.add_voltage_source("V2", "r2", "gnd", 2.0);
        b.add_vcvs("EA", "sb", "gnd", "a", "r2", -1.5);
        b.add_vcvs("EB", "sa", "gnd", "b", "r2", -1.5);
        b.add_diode("DA", "a", "sa", 1e3, 1e-9, 0.0);
        b.add_diode("DB", "b", "sb", 1e3, 1e-9, 0.0);
        b.add_current_source("IA", "sa", "gnd", 1.0);
        b.add_current_source("IB", "sb", "gnd", 1.0);
        b.add_resistor("RA", "sa", "gnd", 1.0);
        b.add_resistor("RB", "sb", "gnd", 1.0);
    }
    // A run's starting point with A on and B off.
    SolverSnapshot start() const {
        SolverSnapshot s;
        s.x = VectorXd::Zero(static_cast<Eigen::Index>(b.pool().state_size(b.graph())));
        s.diode_on = {true, false};
        s.valid = true;
        return s;
    }
};

// Zero crossings (both directions) of one state entry, by linear interpolation between samples.
std::vector<double> zero_crossings(const SimulationResult& r, std::int32_t index) {
    std::vector<double> out;
    for (std::uint64_t k = 1; k < r.states.num_samples; ++k) {
        const double y0 = r.states.row(k - 1)[index], y1 = r.states.row(k)[index];
        if ((y0 < 0.0) != (y1 < 0.0)) out.push_back(r.times[k - 1] + (r.times[k] - r.times[k - 1]) * y0 / (y0 - y1));
    }
    return out;
}

}  // namespace

// ---- accuracy against analytic answers -----------------------------------------------------------------------

TEST(TransientAccuracy, RcStepResponseOnTheGridWithSecondOrderError) {
    CircuitBuilder b;
    rc(b);
    const double tau = 1e-3;
    // The state just after the step: the capacitor at 0 V carrying V/R, which the trapezoidal rule needs as
    // its starting derivative (a history that starts at rest would see the step as a ramp over the first step).
    SolverSnapshot s;
    s.x = VectorXd::Zero(3);
    s.x[0] = 1.0;
    s.history = {0.0, 1e-3};
    s.valid = true;
    const SwitchScheduleFn sched = all_off(b);

    auto max_error = [&](double dt) {
        pwl::PwlStateSpaceCache cache(b.graph(), b.pool());
        cache.build_lazy(dt);
        const SimulationResult r = run(cache, b, window(0.0, 5e-3, dt), Args{&sched, {}, false, {}, {}, nullptr, {}, &s});
        const std::uint64_t steps = static_cast<std::uint64_t>(std::llround(5e-3 / dt)) + 1;
        EXPECT_EQ(r.times.size(), steps);
        EXPECT_EQ(r.states.num_samples, steps);
        double worst = 0.0;
        for (std::uint64_t i = 0; i < r.times.size(); ++i) {
            EXPECT_EQ(r.times[i], static_cast<double>(i) * dt) << "sample " << i;
            worst = std::max(worst, std::fabs(r.states.row(i)[1] - (1.0 - std::exp(-r.times[i] / tau))));
        }
        return worst;
    };
    const double e1 = max_error(1e-6);
    const double e2 = max_error(0.5e-6);
    EXPECT_LT(e1, 1e-7);
    EXPECT_GT(e1, 1e-12);  // well above rounding, so the ratio measures the method
    EXPECT_NEAR(e1 / e2, 4.0, 0.2);
}

TEST(TransientAccuracy, RlcRingsAtTheLcFrequency) {
    CircuitBuilder b;
    const double L = 100e-6, C = 1e-6;
    b.add_capacitor("C1", "n1", "gnd", C);
    b.add_inductor("L1", "n1", "n2", L);
    b.add_resistor("R1", "n2", "gnd", 0.1);
    const double dt = 0.1e-6;
    pwl::PwlStateSpaceCache cache(b.graph(), b.pool());
    cache.build_lazy(dt);
    VectorXd x0 = VectorXd::Zero(static_cast<Eigen::Index>(b.pool().state_size(b.graph())));
    x0[b.node_id_of("n1")] = 1.0;
    const SwitchScheduleFn sched = all_off(b);
    const SimulationResult r = run(cache, b, window(0.0, 700e-6, dt), Args{&sched, {}, false, {}, {}, &x0});

    const std::vector<double> z = zero_crossings(r, b.node_id_of("n1"));
    ASSERT_GE(z.size(), 20u);
    const double period = 2.0 * (z.back() - z.front()) / static_cast<double>(z.size() - 1);
    const double f_lc = 1.0 / (2.0 * kPi * std::sqrt(L * C));
    EXPECT_NEAR(1.0 / period, f_lc, 1e-3 * f_lc);
}

TEST(TransientBuck, AverageOutputAndVisitedMasks) {
    Buck k;
    const double dt = 50e-9;
    pwl::PwlStateSpaceCache cache(k.b.graph(), k.b.pool());
    cache.build_lazy(dt);
    const SwitchScheduleFn sched = k.schedule(dt);
    const SimulationResult r = run(cache, k.b, window(0.0, 12e-3, dt), Args{&sched});

    // 200 whole periods after the LC transient (time constant 2RC = 1 ms) has died out.
    double sum = 0.0;
    std::uint64_t count = 0;
    for (std::uint64_t i = 0; i < r.times.size(); ++i)
        if (r.times[i] > 10e-3 + 0.5 * dt) {
            sum += r.states.row(i)[k.out];
            ++count;
        }
    ASSERT_EQ(count, 40000u);
    const double avg = sum / static_cast<double>(count);
    EXPECT_NEAR(avg, Buck::analytic_average(), 2e-3);
    EXPECT_LT(avg, Buck::duty * Buck::Vin - 0.15);  // the diode's drop is visible

    // Switch on/off with the diode blocking or conducting: all four masks occur (the diode flips inside the
    // edge steps, so both mixed masks are solved once per edge), each built once, nothing off-step.
    EXPECT_EQ(cache.num_built_segments(), 4u);
    EXPECT_EQ(cache.num_event_entries(), 0u);
    for (std::uint64_t m = 0; m < 4; ++m) {
        SwitchStateMask mask(2);
        mask.set(0, m & 1u);
        mask.set(1, (m >> 1) & 1u);
        cache.segment_for(mask);  // resident: no build
        EXPECT_EQ(cache.num_built_segments(), 4u) << mask.to_string();
    }
    EXPECT_TRUE(r.event_iteration_breaches.empty());
    EXPECT_TRUE(r.dt_retries.empty());
    // Two diode commutations per period.
    EXPECT_NEAR(static_cast<double>(r.commutation_events.size()), 2.0 * 12e-3 * Buck::f, 2.0);
}

TEST(TransientBuck, ResumeFromSnapshotContinuesTheRun) {
    Buck k;
    const double dt = 50e-9, T = 1e-3;
    pwl::PwlStateSpaceCache cache(k.b.graph(), k.b.pool());
    cache.build_lazy(dt);
    const SwitchScheduleFn sched = k.schedule(dt);

    const SimulationResult whole = run(cache, k.b, window(0.0, T, dt), Args{&sched});
    const SimulationResult first = run(cache, k.b, window(0.0, T / 2, dt), Args{&sched});
    ASSERT_TRUE(first.final_snapshot.valid);
    ASSERT_EQ(first.final_snapshot.diode_on.size(), 1u);
    ASSERT_EQ(first.final_snapshot.history.size(), 4u);  // L and C, two values each
    const double t_mid = first.final_snapshot.t;
    EXPECT_EQ(t_mid, first.times.back());
    const SimulationResult second =
        run(cache, k.b, window(t_mid, T, dt), Args{&sched, {}, false, {}, {}, nullptr, {}, &first.final_snapshot});

    const std::uint64_t offset = first.times.size() - 1;
    // The snapshot names its step on the run's grid, and the resumed run carries that grid on: its step times,
    // and so its samples, are the unbroken run's bit for bit.
    EXPECT_EQ(first.final_snapshot.t_origin, 0.0);
    EXPECT_EQ(first.final_snapshot.step_index, offset);
    ASSERT_EQ(offset + second.times.size(), whole.times.size());
    for (std::uint64_t i = 0; i < second.times.size(); ++i) {
        ASSERT_EQ(second.times[i], whole.times[offset + i]) << i;
        for (Eigen::Index j = 0; j < 5; ++j) ASSERT_EQ(second.states.row(i)[j], whole.states.row(offset + i)[j]) << i;
    }
    EXPECT_EQ(second.final_snapshot.x, whole.final_snapshot.x);
    EXPECT_EQ(second.final_snapshot.step_index, whole.final_snapshot.step_index);
}

// 10^4 s at 1 µs: 10^10 samples of 3 values, more than any machine holds. Refused before the first step unless
// something can end the run early: a continue callback (not the bare Ctrl-C poll, which runs add themselves).
TEST_F(TransientSetupRc, SamplesThatCannotFitAreRefusedOnlyWhenNothingCanEndTheRun) {
    const SimulationOptions huge = window(0.0, 1e4, 1e-6);
    const std::string refused = message_of<solver::SampleMemoryError>([&] { run(cache, b, huge, Args{&sched}); });
    EXPECT_NE(refused.find("run_transient: the run would store 10000000001 samples of 3 values each"),
              std::string::npos)
        << refused;
    Args poll{&sched};
    poll.should_continue = analysis::SparseCheck{[] { return true; }};
    EXPECT_THROW(run(cache, b, huge, poll), solver::SampleMemoryError);

    int polls = 0;
    Args stop{&sched};
    stop.should_continue = [&] { return ++polls < 4; };
    const SimulationResult r = run(cache, b, huge, stop);
    EXPECT_EQ(r.times, (std::vector<double>{0.0, 1e-6, 2e-6, 3e-6}));
    EXPECT_EQ(r.states.num_samples, 4u);
}

// t_start + i dt and t_snap + j dt name the same instants but round differently: a resumed run that started its
// own grid at the snapshot's time would see a gate edge on a step end one step early or late.
TEST_F(TransientStepsRc, ResumedRunCarriesTheSnapshotsStepGridOn) {
    const double t0 = 0.1e-6, dt = 1e-6;  // not exact in binary, so both grids round
    const SimulationResult first = run(cache, b, window(t0, t0 + 37 * dt, dt), Args{&sched});
    const SolverSnapshot& s = first.final_snapshot;
    ASSERT_EQ(s.step_index, 37u);
    EXPECT_EQ(s.t_origin, t0);
    EXPECT_EQ(s.t, 37.0 * dt + t0);

    const SimulationResult second = run(cache, b, window(s.t, t0 + 80 * dt, dt), Args{&sched, {}, false, {}, {},
                                                                                       nullptr, {}, &s});
    ASSERT_EQ(second.times.size(), 44u);
    for (std::uint64_t i = 0; i < second.times.size(); ++i)
        ASSERT_EQ(second.times[i], static_cast<double>(37 + i) * dt + t0) << i;
    EXPECT_EQ(second.final_snapshot.step_index, 80u);
    EXPECT_EQ(second.final_snapshot.t_origin, t0);

    // A run that does not start at the snapshot's step on that grid (another t_start, another dt) starts a grid
    // of its own at its t_start.
    const SimulationResult moved =
        run(cache, b, window(s.t + dt, t0 + 80 * dt, dt), Args{&sched, {}, false, {}, {}, nullptr, {}, &s});
    for (std::uint64_t i = 0; i < moved.times.size(); ++i)
        ASSERT_EQ(moved.times[i], static_cast<double>(i) * dt + (s.t + dt)) << i;
    EXPECT_EQ(moved.final_snapshot.t_origin, s.t + dt);
    EXPECT_EQ(moved.final_snapshot.step_index, moved.times.size() - 1);
}

// ---- set-up --------------------------------------------------------------------------------------------------

TEST_F(TransientSetupRc, ErrorsAndTheirMessages) {
    const SimulationOptions ok = window(0.0, 1e-5, 1e-6);

    SimulationOptions bad_window = ok;
    bad_window.t_end = 0.0;
    SimulationOptions other_dt = ok;
    other_dt.dt = 2e-6;
    const VectorXd short_state = VectorXd::Zero(2);
    const SolverSnapshot never_filled;
    SolverSnapshot five;
    five.x = VectorXd::Zero(5);
    five.valid = true;
    const SwitchScheduleFn wide = [](double) { return SwitchStateMask(3); };

    CircuitBuilder empty;
    pwl::PwlStateSpaceCache empty_cache(empty.graph(), empty.pool());
    empty_cache.build_lazy(1e-6);

    CircuitBuilder smooth;
    smooth.add_voltage_source("V1", "in", "gnd", 1.0);
    smooth.add_resistor("R1", "in", "mid", 1e3);
    smooth.add_nonlinear_diode("DN", "mid", "gnd", models::IdealDiode::Params{});
    pwl::PwlStateSpaceCache smooth_cache(smooth.graph(), smooth.pool());
    smooth_cache.build_lazy(1e-6);
    const SwitchScheduleFn smooth_sched = all_off(smooth);

    struct Case {
        const char* name;
        std::function<void()> call;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"invalid options", [&] { run(cache, b, bad_window, Args{&sched}); },
         "run_transient: SimulationOptions are not valid (check t_start < t_end, dt > 0, store_every >= 1, all "
         "finite): t_start = 0, t_end = 0, dt = 1e-06, store_every = 1"},
        {"no schedule", [&] { run(cache, b, ok, Args{}); }, "run_transient: switch_fn callback is required"},
        {"cache dt", [&] { run(cache, b, other_dt, Args{&sched}); },
         "run_transient: cache.dt() does not match opts.dt; rebuild the cache with the same dt the simulation will "
         "use"},
        {"empty circuit", [&] { run(empty_cache, empty, ok, Args{&sched}); },
         "run_transient: pool.state_size(graph) is 0"},
        {"initial state", [&] { run(cache, b, ok, Args{&sched, {}, false, {}, {}, &short_state}); },
         "run_transient: initial_state size mismatch"},
        {"invalid snapshot", [&] { run(cache, b, ok, Args{&sched, {}, false, {}, {}, nullptr, {}, &never_filled}); },
         "run_transient(resume_from=...): the snapshot is not valid — it came from a run that produced none (an "
         "aborted run, or a SolverSnapshot() built by hand and never populated). Resuming from it would start from "
         "zero without saying so."},
        {"snapshot length", [&] { run(cache, b, ok, Args{&sched, {}, false, {}, {}, nullptr, {}, &five}); },
         "run_transient(resume_from=...): the snapshot's state vector has 5 entries but this circuit has 3 — it "
         "belongs to a different circuit."},
        {"b_extra length", [&] { run(cache, b, ok, Args{&sched, [](double) { return VectorXd::Zero(2).eval(); }}); },
         "run_transient: b_extra_fn returned a vector of 2 entries but the circuit's state has 3"},
        {"schedule width", [&] { run(cache, b, ok, Args{&wide}); },
         "run_transient: switch_fn: mask width 3 does not match the circuit's switch count 0"},
        {"smooth device without refresh", [&] { run(smooth_cache, smooth, ok, Args{&smooth_sched}); },
         "run_transient: this circuit has smooth nonlinear devices (DN (branch #2) is a NonlinearDiode) but no "
         "nonlinear_refresh was given, so they would be simulated as open circuits; pass enable_nonlinear_refresh=True "
         "from Python (in C++, a refresh such as pwl::make_combined_diode_mosfet_refresh())"},
    };
    for (const Case& c : cases) EXPECT_EQ(message_of<std::invalid_argument>(c.call), c.message) << c.name;

    // None of them left the cache held.
    EXPECT_FALSE(cache.in_use());
    EXPECT_NO_THROW(run(smooth_cache, smooth, ok, Args{&smooth_sched, {}, false, pwl::make_combined_diode_mosfet_refresh()}));
}

TEST_F(TransientSetupRc, CallerHeldCacheIsCheckedAndKeptFromBuilds) {
    // A binding holds the cache before its checks; meanwhile a build is refused and so is a second run.
    const SimulationOptions ok = window(0.0, 1e-5, 1e-6);
    SimulationResult held;
    const auto held_run = [&](const pwl::CacheUseGuard& hold) {
        return solver::run_transient(hold, cache, b.graph(), b.pool(), ok, sched, {}, false, {}, {}, nullptr, {},
                                     nullptr);
    };
    {
        const pwl::CacheUseGuard hold(cache);
        EXPECT_THROW(cache.build_lazy(2e-6), std::runtime_error);
        EXPECT_THROW(run(cache, b, ok, Args{&sched}), std::runtime_error);
        held = held_run(hold);
        EXPECT_TRUE(cache.in_use());

        CircuitBuilder other;
        rc(other);
        pwl::PwlStateSpaceCache other_cache(other.graph(), other.pool());
        const pwl::CacheUseGuard other_hold(other_cache);
        EXPECT_EQ(message_of<std::invalid_argument>([&] { held_run(other_hold); }),
                  "run_transient: the hold given is on another cache than the one to run on");
    }
    EXPECT_FALSE(cache.in_use());
    EXPECT_EQ(cache.dt(), 1e-6);  // the refused build changed nothing
    // The same run as one that takes the hold itself.
    const SimulationResult own = run(cache, b, ok, Args{&sched});
    ASSERT_EQ(own.times, held.times);
    EXPECT_EQ(own.final_snapshot.x, held.final_snapshot.x);
}

TEST(TransientSetup, StartFromDcOperatingPoint) {
    // Divider with a capacitor across the bottom: from its operating point the circuit must not move.
    CircuitBuilder b;
    b.add_voltage_source("V1", "in", "gnd", 10.0);
    b.add_resistor("R1", "in", "out", 1e3);
    b.add_resistor("R2", "out", "gnd", 3e3);
    b.add_capacitor("C1", "out", "gnd", 1e-6);
    b.add_diode("D1", "out", "gnd", 1e-3, 1e-9, 0.5);  // ends on: 7.5 V across it
    pwl::PwlStateSpaceCache cache(b.graph(), b.pool());
    cache.build_lazy(1e-6);
    const SwitchScheduleFn sched = all_off(b);
    const SimulationResult r = run(cache, b, window(0.0, 1e-4, 1e-6), Args{&sched, {}, true});
    const double v_expected = 10.0 * (1.0 / (1.0 / 3e3 + 1e-3)) / (1e3 + 1.0 / (1.0 / 3e3 + 1e-3));
    const std::int32_t out = b.node_id_of("out");
    // The operating point carries the DC solver's conductance floor (1e-12 S per node), hence 1e-8.
    for (std::uint64_t i = 0; i < r.states.num_samples; ++i) ASSERT_NEAR(r.states.row(i)[out], v_expected, 1e-8) << i;
    ASSERT_EQ(r.final_snapshot.diode_on.size(), 1u);
    EXPECT_TRUE(r.final_snapshot.diode_on[0]);
    EXPECT_TRUE(r.commutation_events.empty());
}

TEST(TransientSetup, CacheBuiltWithoutStepGivesStaticSolves) {
    CircuitBuilder b;
    b.add_sine_voltage_source("VS", "in", "gnd", 1.0, 2.0, 1e3);
    b.add_resistor("R1", "in", "out", 1e3);
    b.add_resistor("R2", "out", "gnd", 1e3);
    pwl::PwlStateSpaceCache cache(b.graph(), b.pool());
    cache.build_lazy(0.0);
    const SwitchScheduleFn sched = all_off(b);
    const SimulationResult r = run(cache, b, window(1e-4, 1e-3, 1e-4), Args{&sched});
    ASSERT_EQ(r.times.size(), 10u);
    for (std::uint64_t i = 0; i < r.times.size(); ++i) {
        const double t = r.times[i];
        EXPECT_NEAR(r.states.row(i)[1], 0.5 * (1.0 + 2.0 * std::sin(2.0 * kPi * 1e3 * t)), 1e-12) << i;
    }
    EXPECT_TRUE(r.final_snapshot.valid);
    EXPECT_DOUBLE_EQ(r.final_snapshot.t, r.times.back());
}

// ---- per-step behaviour ------------------------------------------------------------------------------------

TEST(TransientSteps, InductorGuardsOverwriteAndReport) {
    // 12.5 A forced into an inductor: the first step solves exactly that current.
    CircuitBuilder b;
    b.add_current_source("I1", "n", "gnd", 12.5);
    b.add_inductor("L1", "n", "gnd", 1e-3);
    pwl::PwlStateSpaceCache cache(b.graph(), b.pool());
    cache.build_lazy(1e-6);
    const SwitchScheduleFn sched = all_off(b);
    const std::int32_t iL = b.pool().branch_var_id_for_inductor(b.branch_id_of("L1"), b.graph());

    struct Case {
        const char* name;
        double freeze_di_max, abs_clamp;
        double x_after;
        std::uint64_t freezes, clamps;
        double reported;
    };
    for (const Case& c : {Case{"clamp", 0.0, 10.0, 10.0, 0, 1, 10.0}, Case{"freeze", 1.0, 0.0, 0.0, 1, 0, 0.0},
                          Case{"freeze then clamp", 1.0, 0.5, 0.0, 1, 0, 0.0}}) {
        SimulationOptions o = window(0.0, 1e-6, 1e-6);
        o.inductor_freeze_di_max = c.freeze_di_max;
        o.inductor_abs_clamp = c.abs_clamp;
        const SimulationResult r = run(cache, b, o, Args{&sched});
        ASSERT_EQ(r.states.num_samples, 2u) << c.name;
        EXPECT_DOUBLE_EQ(r.states.row(1)[iL], c.x_after) << c.name;
        ASSERT_EQ(r.inductor_guard_actions.size(), 1u) << c.name;
        const solver::InductorGuardAction& a = r.inductor_guard_actions[0];
        EXPECT_EQ(a.branch_id, b.branch_id_of("L1"));
        EXPECT_EQ(a.freeze_count, c.freezes) << c.name;
        EXPECT_EQ(a.clamp_count, c.clamps) << c.name;
        EXPECT_EQ(a.total(), c.freezes + c.clamps);
        EXPECT_DOUBLE_EQ(a.t_first, 1e-6);
        EXPECT_DOUBLE_EQ(a.worst_solved, 12.5) << c.name;
        EXPECT_DOUBLE_EQ(a.reported_limit, c.reported) << c.name;
    }
}

TEST_F(TransientStepsRc, DecimationEarlyStopAndObserverOrder) {

    SimulationOptions every4 = window(0.0, 1e-5, 1e-6);
    every4.store_every = 4;
    const SimulationResult r4 = run(cache, b, every4, Args{&sched});
    EXPECT_EQ(r4.times, (std::vector<double>{0.0, 4e-6, 8e-6}));
    EXPECT_EQ(r4.states.num_samples, 3u);
    EXPECT_EQ(r4.event_iteration_count, (std::vector<std::uint64_t>{0, 0, 0}));
    EXPECT_DOUBLE_EQ(r4.final_snapshot.t, 1e-5);

    int polls = 0;
    std::vector<double> seen_t;
    std::vector<VectorXd> seen_x;
    Args stop{&sched};
    stop.should_continue = [&] { return ++polls < 3; };
    stop.observer = [&](double t, const VectorXd& x) {
        seen_t.push_back(t);
        seen_x.push_back(x);
    };
    const SimulationResult r = run(cache, b, window(0.0, 1e-5, 1e-6), stop);
    EXPECT_EQ(r.times, (std::vector<double>{0.0, 1e-6, 2e-6}));
    EXPECT_TRUE(r.final_snapshot.valid);
    EXPECT_DOUBLE_EQ(r.final_snapshot.t, 2e-6);
    EXPECT_EQ(r.final_snapshot.x, Eigen::Map<const VectorXd>(r.states.row(2), 3));
    // Observer: (t_start, x0), then each step's end time with the state at its start.
    ASSERT_EQ(seen_t, (std::vector<double>{0.0, 1e-6, 2e-6}));
    EXPECT_EQ(seen_x[0], seen_x[1]);
    EXPECT_EQ(seen_x[2], Eigen::Map<const VectorXd>(r.states.row(1), 3));
}

TEST(TransientSteps, SubstepCorrectionSplitsAtTheCommutation) {
    // Half-wave rectifier charging a capacitor through 1 kΩ: the turn-on step (the source reaches V_th 15 % into
    // it) is re-solved as two sub-steps of other lengths, which the cache serves from off-step entries.
    CircuitBuilder b;
    circuits::half_wave_rectifier(b);
    const SwitchScheduleFn sched = all_off(b);
    const double dt = 1e-6;
    SimulationOptions o = window(0.0, 1e-4, dt);
    o.enable_substep_state_correction = true;
    const SimulationOptions uncorrected = window(0.0, 1e-4, dt);
    const double t_on = std::asin(0.07) / (2.0 * kPi * 1e3);
    const std::uint64_t k_on = static_cast<std::uint64_t>(std::ceil(t_on / dt));
    const std::int32_t out = b.node_id_of("out");

    pwl::PwlStateSpaceCache plain(b.graph(), b.pool());
    plain.build_lazy(dt);
    const SimulationResult ref = run(plain, b, uncorrected, Args{&sched});
    EXPECT_EQ(plain.num_event_entries(), 0u);
    const SimulationResult r = run(plain, b, o, Args{&sched});
    ASSERT_EQ(r.commutation_events.size(), 1u);
    EXPECT_TRUE(r.commutation_events[0].new_state);
    EXPECT_NEAR(r.commutation_events[0].t_estimated, t_on, 0.01 * dt);
    EXPECT_EQ(plain.num_event_entries(), 2u);  // h1 = t_c − t_prev with the old mask, h2 = dt − h1 with the new
    for (std::uint64_t i = 0; i < k_on; ++i) EXPECT_EQ(r.states.row(i)[out], ref.states.row(i)[out]) << i;
    EXPECT_GT(std::fabs(r.states.row(k_on)[out] - ref.states.row(k_on)[out]), 1e-4);

    // With anything refresh-stamped, the correction's plain solves would drop those stamps: it is skipped, and
    // the run follows the uncorrected trajectory.
    pwl::PwlStateSpaceCache newton(b.graph(), b.pool());
    newton.build_lazy(dt);
    const SimulationResult rn = run(newton, b, o, Args{&sched, {}, false, empty_refresh});
    ASSERT_EQ(rn.commutation_events.size(), 1u);
    EXPECT_EQ(newton.num_event_entries(), 0u);
    for (std::uint64_t i = 0; i < rn.times.size(); ++i)
        EXPECT_NEAR(rn.states.row(i)[out], ref.states.row(i)[out], 1e-9) << i;
}

// ---- diode event iteration ------------------------------------------------------------------------------------

TEST(TransientEvents, HalfWaveRectifierCommutations) {
    CircuitBuilder b;
    b.add_sine_voltage_source("VS", "in", "gnd", 0.0, 10.0, 1e3);
    b.add_diode("D1", "in", "out", 100.0, 1e-9, 0.7);
    b.add_resistor("RL", "out", "gnd", 100.0);
    const double dt = 0.7e-6;
    pwl::PwlStateSpaceCache cache(b.graph(), b.pool());
    cache.build_lazy(dt);
    const SwitchScheduleFn sched = all_off(b);
    const SimulationResult r = run(cache, b, window(0.0, 1e-3, dt), Args{&sched});

    EXPECT_TRUE(r.event_iteration_breaches.empty());
    // Turn-on where the source reaches V_th, turn-off where the conducting diode's current reaches zero (the
    // source's zero, inside the band 0 < v < V_th in which a conducting diode stays on).
    const double t_on = std::asin(0.07) / (2.0 * kPi * 1e3), t_off = 0.5e-3;
    ASSERT_EQ(r.commutation_events.size(), 2u);
    EXPECT_TRUE(r.commutation_events[0].new_state);
    EXPECT_NEAR(r.commutation_events[0].t_estimated, t_on, 0.01 * dt);
    EXPECT_FALSE(r.commutation_events[1].new_state);
    EXPECT_NEAR(r.commutation_events[1].t_estimated, t_off, 0.01 * dt);
    for (const auto& e : r.commutation_events) EXPECT_EQ(e.branch_id, b.branch_id_of("D1"));

    // Exactly the two commutation steps needed a second solve.
    std::vector<double> resolved;
    for (std::uint64_t i = 0; i < r.times.size(); ++i)
        if (r.event_iteration_count[i] != 0) {
            EXPECT_EQ(r.event_iteration_count[i], 1u);
            resolved.push_back(r.times[i]);
        }
    ASSERT_EQ(resolved.size(), 2u);
    EXPECT_GT(resolved[0], t_on);
    EXPECT_LT(resolved[0] - dt, t_on);
    EXPECT_GT(resolved[1], t_off);
    EXPECT_LT(resolved[1] - dt, t_off);
}

TEST(TransientEvents, SwappingDiodesHitAMaskCycle) {
    SwappingDiodes s;
    CircuitBuilder& b = s.b;
    pwl::PwlStateSpaceCache cache(b.graph(), b.pool());
    cache.build_lazy(1e-6);
    const SwitchScheduleFn sched = all_off(b);
    const SolverSnapshot start = s.start();
    const SimulationResult r = run(cache, b, window(0.0, 1e-6, 1e-6), Args{&sched, {}, false, {}, {}, nullptr, {}, &start});

    ASSERT_EQ(r.event_iteration_breaches.size(), 1u);
    EXPECT_EQ(r.event_iteration_breaches[0].iterations, 2);
    EXPECT_TRUE(r.event_iteration_breaches[0].cycle_detected);
    EXPECT_DOUBLE_EQ(r.event_iteration_breaches[0].t, 1e-6);
    EXPECT_EQ(r.event_iteration_count, (std::vector<std::uint64_t>{0, 1}));

    // The step keeps its second solve (A off, B on) together with the flags that produced it.
    EXPECT_EQ(r.final_snapshot.diode_on, (std::vector<bool>{false, true}));
    SwitchStateMask kept(2);
    kept.set(1, true);
    VectorXd independent;
    cache.solve(kept, VectorXd::Zero(r.final_snapshot.x.size()), independent);
    EXPECT_LT((independent - r.final_snapshot.x).lpNorm<Eigen::Infinity>(), 1e-12);
    EXPECT_NEAR(r.final_snapshot.x[b.node_id_of("b")], 0.5, 1e-3);
    EXPECT_NEAR(r.final_snapshot.x[b.node_id_of("a")], 1.25, 1e-3);
}

TEST(TransientEvents, StrictBreachesAbortWithTheirMessages) {
    SwappingDiodes s;
    CircuitBuilder& b = s.b;
    pwl::PwlStateSpaceCache cache(b.graph(), b.pool());
    cache.build_lazy(1e-6);
    const SwitchScheduleFn sched = all_off(b);
    const SolverSnapshot start = s.start();
    const std::string labels = "DA (branch #3), DB (branch #4)";

    SimulationOptions strict = window(0.0, 3e-6, 1e-6);
    strict.strict_event_iterations = true;
    try {
        run(cache, b, strict, Args{&sched, {}, false, {}, {}, nullptr, {}, &start});
        FAIL() << "no abort";
    } catch (const SimulationAborted& e) {
        EXPECT_EQ(std::string(e.what()),
                  "run_transient: diode event iteration hit a mask cycle at t = 1e-06 after 2 solves "
                  "(strict_event_iterations=true) — still flipping: " +
                      labels +
                      "; raise max_event_iterations, reduce dt, or give the offending device(s) a small hysteresis "
                      "band");
        EXPECT_DOUBLE_EQ(e.t_failed, 1e-6);
        EXPECT_EQ(e.partial.times, (std::vector<double>{0.0}));
        EXPECT_FALSE(e.partial.final_snapshot.valid);
    }

    SimulationOptions budget = strict;
    budget.max_event_iterations = 1;
    const std::string m = message_of<SimulationAborted>([&] { run(cache, b, budget, Args{&sched, {}, false, {}, {}, nullptr, {}, &start}); });
    EXPECT_EQ(m,
              "run_transient: diode event iteration exhausted its budget at t = 1e-06 after 1 solves "
              "(strict_event_iterations=true) — still flipping: " +
                  labels +
                  "; raise max_event_iterations, reduce dt, or give the offending device(s) a small hysteresis band");

    // Non-strict, with Newton in the loop: no cycle detection, the budget ends each step.
    SimulationOptions loose = window(0.0, 2e-6, 1e-6);
    const SimulationResult r = run(cache, b, loose, Args{&sched, {}, false, empty_refresh, {}, nullptr, {}, &start});
    ASSERT_EQ(r.event_iteration_breaches.size(), 2u);
    for (const auto& br : r.event_iteration_breaches) {
        EXPECT_FALSE(br.cycle_detected);
        EXPECT_EQ(br.iterations, 16);
    }
}

// ---- step recovery ---------------------------------------------------------------------------------------------

namespace {

// A refresh that fails while `failing` is set; `once` clears it after the first failure.
struct FailingRefresh {
    bool* failing;
    bool once;
    double operator()(const VectorXd& x, Eigen::SparseMatrix<double>& J, VectorXd& F, const topology::Graph& g,
                      const pwl::DevicePool& p) const {
        if (*failing) {
            if (once) *failing = false;
            throw std::runtime_error("device model blew up");
        }
        return empty_refresh(x, J, F, g, p);
    }
};

}  // namespace

TEST_F(TransientRecoveryRc, FailedStepIsRetakenAsHalves) {
    const SimulationOptions o = window(0.0, 1e-5, 1e-6);

    bool failing = false;
    Args r{&sched, {}, false, FailingRefresh{&failing, true}};
    r.observer = [&](double t, const VectorXd&) { failing = std::fabs(t - 3e-6) < 1e-12; };
    const SimulationResult res = run(cache, b, o, r);
    ASSERT_EQ(res.dt_retries.size(), 1u);
    EXPECT_DOUBLE_EQ(res.dt_retries[0].t, 3e-6);
    EXPECT_EQ(res.dt_retries[0].halvings, 1);
    EXPECT_EQ(res.dt_retries[0].reason, "device model blew up");
    ASSERT_EQ(res.times.size(), 11u);
    for (std::uint64_t i = 0; i < 11; ++i) EXPECT_EQ(res.times[i], static_cast<double>(i) * 1e-6);

    // The halves land close to the unbroken run's trajectory.
    const SimulationResult ref = run(cache, b, o, Args{&sched, {}, false, empty_refresh});
    for (std::uint64_t i = 0; i < 11; ++i) EXPECT_NEAR(res.states.row(i)[1], ref.states.row(i)[1], 1e-6) << i;
}

TEST_F(TransientRecoveryRc, StepThatAlwaysFailsAbortsWithThePartialResult) {

    bool failing = false;
    Args r{&sched, {}, false, FailingRefresh{&failing, false}};
    r.observer = [&](double t, const VectorXd&) { failing = t > 2.5e-6; };

    SimulationOptions o = window(0.0, 1e-5, 1e-6);
    o.max_dt_halvings = 50;  // acts as 20
    try {
        run(cache, b, o, r);
        FAIL() << "no abort";
    } catch (const SimulationAborted& e) {
        EXPECT_EQ(std::string(e.what()),
                  "run_transient: the step ending at t = 3e-06 could not be taken, even split into 1048576 sub-steps "
                  "of 9.537e-13 s (dt/1048576). Last failure: device model blew up\nThis is no longer a step-size "
                  "problem — raise max_dt_halvings only if you believe otherwise; more likely the circuit needs a "
                  "snubber, a softer device model, or a look at the device the message above names.");
        EXPECT_DOUBLE_EQ(e.t_failed, 3e-6);
        EXPECT_EQ(e.partial.times, (std::vector<double>{0.0, 1e-6, 2e-6}));
        EXPECT_EQ(e.partial.states.num_samples, 3u);
        EXPECT_FALSE(e.partial.final_snapshot.valid);
        EXPECT_TRUE(e.partial.dt_retries.empty());
    }

    o.max_dt_halvings = 0;  // no retry: the solver's own message
    EXPECT_EQ(message_of<SimulationAborted>([&] { run(cache, b, o, r); }), "device model blew up");
}

TEST(TransientRecovery, FloatingNodeGroupIsNeverRetried) {
    // Two nodes joined only by a capacitor: every step matrix is singular, and halving cannot help.
    CircuitBuilder b;
    rc(b);
    b.add_capacitor("CF", "f1", "f2", 1e-9);
    pwl::PwlStateSpaceCache cache(b.graph(), b.pool());
    cache.build_lazy(1e-6);
    const SwitchScheduleFn sched = all_off(b);
    SimulationOptions o = window(0.0, 1e-5, 1e-6);
    o.max_dt_halvings = 6;
    try {
        run(cache, b, o, Args{&sched});
        FAIL() << "no abort";
    } catch (const SimulationAborted& e) {
        const std::string m = e.what();
        EXPECT_EQ(m.rfind("PwlStateSpaceCache", 0), 0u) << m;  // the cache's own message, not the retry's
        EXPECT_DOUBLE_EQ(e.t_failed, 1e-6);
        EXPECT_TRUE(e.partial.dt_retries.empty());
        EXPECT_EQ(e.partial.times, (std::vector<double>{0.0}));
    }
}

TEST_F(TransientRecoveryRc, CancellationAndStrictSubstepBreachesAreNotRetried) {

    // Cancelled from inside the step leaves the run as Cancelled, although a retry would have succeeded.
    bool cancel = false;
    Args r{&sched};
    r.refresh = [&](const VectorXd& x, Eigen::SparseMatrix<double>& J, VectorXd& F, const topology::Graph& g,
                    const pwl::DevicePool& p) {
        if (cancel) {
            cancel = false;
            throw analysis::Cancelled("run", 3);
        }
        return empty_refresh(x, J, F, g, p);
    };
    r.observer = [&](double t, const VectorXd&) { cancel = std::fabs(t - 3e-6) < 1e-12; };
    EXPECT_THROW(run(cache, b, window(0.0, 1e-5, 1e-6), r), analysis::Cancelled);

    // A retried step's breach is its last sub-step's, one per step at the step's end time: a strict run ends there,
    // not at the first half's end, whose breach the last half's solve leaves behind.
    SwappingDiodes s;
    pwl::PwlStateSpaceCache swap_cache(s.b.graph(), s.b.pool());
    swap_cache.build_lazy(1e-6);
    const SwitchScheduleFn swap_sched = all_off(s.b);
    const SolverSnapshot start = s.start();
    bool failing = false;
    Args rs{&swap_sched, {}, false, FailingRefresh{&failing, true}, {}, nullptr, {}, &start};
    rs.observer = [&](double t, const VectorXd&) { failing = std::fabs(t - 1e-6) < 1e-12; };
    SimulationOptions strict = window(0.0, 2e-6, 1e-6);
    strict.strict_event_iterations = true;
    const std::string m = message_of<SimulationAborted>([&] { run(swap_cache, s.b, strict, rs); });
    EXPECT_EQ(m.rfind("run_transient: diode event iteration exhausted its budget at t = 1e-06 after 16 solves", 0), 0u)
        << m;

    // Non-strict, one breach per step.
    failing = false;
    SimulationOptions loose = window(0.0, 2e-6, 1e-6);
    const SimulationResult res = run(swap_cache, s.b, loose, rs);
    ASSERT_EQ(res.dt_retries.size(), 1u);
    ASSERT_EQ(res.event_iteration_breaches.size(), 2u);
    EXPECT_EQ(res.event_iteration_breaches[0].t, 1e-6);
    EXPECT_EQ(res.event_iteration_breaches[1].t, 2e-6);
}

// ---- allocation-free steps -------------------------------------------------------------------------------------

TEST(TransientPerformance, PiecewiseLinearStepsAllocateNothing) {
    if (!alloc_counter::kCounting) GTEST_SKIP() << "the sanitizer owns malloc: allocations are not counted";
    const double dt = 50e-9;
    const std::uint64_t steps = 20000;
    // Heap allocations between consecutive calls of a per-step hook, i.e. inside one step, after the first ten
    // periods (by then every mask has been built and every buffer sized). An observer sends each step through the
    // general event iteration; should_continue alone leaves the run's regular steps on the dense propagators.
    for (const bool through_observer : {true, false}) {
        SCOPED_TRACE(through_observer ? "observer" : "should_continue");
        Buck k;
        pwl::PwlStateSpaceCache cache(k.b.graph(), k.b.pool());
        cache.build_lazy(dt);
        const SwitchScheduleFn sched = k.schedule(dt);
        std::vector<std::uint64_t> per_step;
        per_step.reserve(steps);
        std::uint64_t last = 0, calls = 0;
        const auto hook = [&] {
            const std::uint64_t now = g_heap_allocations.load(std::memory_order_relaxed);
            if (++calls > 2000) per_step.push_back(now - last);
            last = g_heap_allocations.load(std::memory_order_relaxed);
        };
        Args r{&sched};
        if (through_observer)
            r.observer = [&](double, const VectorXd&) { hook(); };
        else
            r.should_continue = [&] {
                hook();
                return true;
            };
        const std::uint64_t before = g_heap_allocations.load();
        const SimulationResult res = run(cache, k.b, window(0.0, (steps - 1) * dt, dt), r);
        EXPECT_GT(g_heap_allocations.load(), before);  // the counter sees the set-up's allocations
        ASSERT_GT(per_step.size(), 15000u);
        std::uint64_t total = 0;
        for (std::uint64_t a : per_step) total += a;
        EXPECT_EQ(total, 0u);
        EXPECT_GT(res.commutation_events.size(), 150u);  // the diode switched throughout (two per period)
    }
}

// ---- refusals: wrong input never runs to a plausible or all-NaN result -------------------------------------

namespace {

// 1 V into 1 kΩ and 1 µF.
void rc(CircuitBuilder& b, double R) {
    b.add_voltage_source("V1", "in", "gnd", 1.0).add_resistor("R1", "in", "out", R).add_capacitor("C1", "out", "gnd",
                                                                                                    1e-6);
}

}  // namespace

TEST(TransientRefusals, CacheGraphAndPoolMustBelongTogether) {
    CircuitBuilder mine, other;
    rc(mine, 1e3);
    rc(other, 1.0);  // same size, other values: its cache would answer for R = 1 Ω
    pwl::PwlStateSpaceCache foreign(other.graph(), other.pool());
    foreign.build_lazy(1e-4);
    const SwitchScheduleFn sched = all_off(mine);
    EXPECT_EQ(message_of<std::invalid_argument>([&] { run(foreign, mine, window(0.0, 1e-3, 1e-4), Args{&sched}); })
                  .rfind("run_transient: the cache belongs to another graph and pool than the ones given", 0),
              0u);

    // A pool whose records do not fit the graph's branches.
    CircuitBuilder swapped;
    swapped.add_capacitor("C1", "out", "gnd", 1e-6).add_resistor("R1", "in", "out", 1e3);
    swapped.add_voltage_source("V1", "in", "gnd", 1.0);
    EXPECT_EQ(message_of<std::invalid_argument>([&] { pwl::require_same_circuit(mine.graph(), swapped.pool(), "op"); }),
              "op: graph and pool do not belong to the same circuit (branch 0 is a source branch in the graph but a "
              "Capacitor in the pool); pass the graph and the pool of one CircuitBuilder");
    EXPECT_NO_THROW(pwl::require_same_circuit(mine.graph(), mine.pool(), "op"));
}

TEST(TransientRefusals, StaticCacheOnADynamicCircuitAndNegativeStep) {
    CircuitBuilder b;
    rc(b, 1e3);
    pwl::PwlStateSpaceCache cache(b.graph(), b.pool());
    EXPECT_THROW(cache.build(-1e-6), std::invalid_argument);
    EXPECT_THROW(cache.build_lazy(-1e-6), std::invalid_argument);
    cache.build(0.0);
    const SwitchScheduleFn sched = all_off(b);
    const std::string msg =
        message_of<std::invalid_argument>([&] { run(cache, b, window(0.0, 1e-3, 1e-4), Args{&sched}); });
    EXPECT_NE(msg.find("built with step 0"), std::string::npos) << msg;
    EXPECT_NE(msg.find("C1 (branch #2) is a Capacitor"), std::string::npos) << msg;
}

TEST(TransientRefusals, NonFiniteSolutionAbortsWithTheSamplesBeforeIt) {
    CircuitBuilder b;
    b.add_resistor("R1", "out", "gnd", 1e3);
    pwl::PwlStateSpaceCache cache(b.graph(), b.pool());
    cache.build_lazy(1e-4);
    const SwitchScheduleFn sched = all_off(b);
    Args a{&sched};
    // A finite injection whose solution, 1e308 A through 1 kΩ, overflows at the fourth step.
    a.b_extra = [](double t) { return VectorXd::Constant(1, t > 2.5e-4 ? -1e308 : 0.0); };
    try {
        run(cache, b, window(0.0, 1e-3, 1e-4), a);
        FAIL();
    } catch (const SimulationAborted& e) {
        const std::string msg = e.what();
        EXPECT_EQ(msg.rfind("run_transient: the solution of the step ending at t = 0.0003", 0), 0u) << msg;
        EXPECT_NE(msg.find("is not finite: V(out) = inf."), std::string::npos) << msg;
        EXPECT_NEAR(e.t_failed, 3e-4, 1e-15);
        EXPECT_EQ(e.partial.times.size(), 3u);
        for (std::size_t i = 0; i < e.partial.times.size(); ++i) EXPECT_EQ(e.partial.states.row(i)[0], 0.0);
    }
    // A non-finite injection is refused as input, naming the row.
    a.b_extra = [](double t) { return VectorXd::Constant(1, t > 2.5e-4 ? std::nan("") : 0.0); };
    EXPECT_NE(message_of<std::invalid_argument>([&] { run(cache, b, window(0.0, 1e-3, 1e-4), a); })
                  .find("b_extra_fn returned a non-finite value"),
              std::string::npos);
}

TEST(TransientRefusals, StepBelowTheTimeResolution) {
    SimulationOptions o = window(1e9, 1e9 + 1e-3, 1e-8);  // 1e9 + 1e-8 == 1e9
    EXPECT_FALSE(o.valid());
    EXPECT_EQ(o.expected_step_count(), 0u);
    o.dt = 1e-6;
    EXPECT_TRUE(o.valid());
    CircuitBuilder b;
    b.add_resistor("R1", "out", "gnd", 1e3);
    pwl::PwlStateSpaceCache cache(b.graph(), b.pool());
    cache.build_lazy(1e-8);
    const SwitchScheduleFn sched = all_off(b);
    EXPECT_NE(message_of<std::invalid_argument>([&] { run(cache, b, window(1e9, 1e9 + 1e-3, 1e-8), Args{&sched}); })
                  .find("is below the resolution of time"),
              std::string::npos);
}

// ---- commutation damping --------------------------------------------------------------------------------------

namespace {

// One capacitor C charged from V through R_eq (a switch in series with R): u' = (g_eq·(V_on − u) − u/R_p)/C, with
// the switch's own conductance in g_eq. The run must take every step whose mask changes as two backward-Euler
// halves of dt/2, settle the capacitor current from a backward-Euler half step past it, and go on trapezoidally.
struct SwitchedRc {
    static constexpr double V = 1.0, R = 1e3, C = 1e-6, Rp = 1e4, g_on = 1e3, g_off = 1e-9;
    CircuitBuilder b;
    SwitchedRc() {
        b.add_voltage_source("V1", "in", "gnd", V);
        b.add_switch("S1", "in", "m", g_on, g_off);
        b.add_resistor("R1", "m", "out", R);
        b.add_capacitor("C1", "out", "gnd", C);
        b.add_resistor("RP", "out", "gnd", Rp);
    }
    // du/dt at u with the switch on or off.
    static double slope(double u, bool on) {
        const double g = 1.0 / (R + 1.0 / (on ? g_on : g_off));
        return (g * (V - u) - u / Rp) / C;
    }
    // The step from u (capacitor current i) over h: backward Euler solves u1 = u + h·f(u1), trapezoidal
    // u1 = u + h/2·(i/C + f(u1)); f is affine, so both are one division.
    static double backward_euler(double u, double h, bool on) {
        const double a = slope(0.0, on), k = slope(1.0, on) - a;  // f(u) = a + k·u
        return (u + h * a) / (1.0 - h * k);
    }
    static double trapezoidal(double u, double i, double h, bool on) {
        const double a = slope(0.0, on), k = slope(1.0, on) - a;
        return (u + 0.5 * h * (i / C + a)) / (1.0 - 0.5 * h * k);
    }
};

}  // namespace

TEST(TransientDamping, CommutationStepsAreBackwardEulerHalvesAgainstAHandRecursion) {
    SwitchedRc s;
    const double dt = 1e-6;
    // On from 10.5 µs to 30.5 µs: the steps ending at 11 µs and 31 µs change the mask.
    const std::uint64_t w = s.b.graph().num_switches();
    const SwitchScheduleFn sched = [w](double t) {
        SwitchStateMask m(w);
        m.set(0, t > 10.5e-6 && t < 30.5e-6);
        return m;
    };
    for (const std::int64_t dense : {std::int64_t{0}, pwl::PwlStateSpaceCache::kDefaultDenseOrder}) {
        SCOPED_TRACE(dense != 0 ? "dense" : "sparse");
        pwl::PwlStateSpaceCache cache(s.b.graph(), s.b.pool());
        cache.set_dense_propagator_order(dense);
        cache.build_lazy(dt);
        const SimulationResult r = run(cache, s.b, window(0.0, 60e-6, dt), Args{&sched});
        const std::int32_t out = s.b.node_id_of("out");

        double u = 0.0, i = 0.0;  // a run from rest starts with no capacitor current
        bool on_before = false;
        double worst = 0.0;
        for (std::uint64_t k = 1; k < r.times.size(); ++k) {
            const bool on = sched(r.times[k]).get(0);
            // The first step too: the source steps from the all-zero start to V.
            if (on != on_before || k == 1) {
                const double half = 0.5 * dt;
                const double u_mid = SwitchedRc::backward_euler(u, half, on);
                u = SwitchedRc::backward_euler(u_mid, half, on);
                i = SwitchedRc::C * (SwitchedRc::backward_euler(u, half, on) - u) / half;
            } else {
                const double u_new = SwitchedRc::trapezoidal(u, i, dt, on);
                i = 2.0 * SwitchedRc::C * (u_new - u) / dt - i;
                u = u_new;
            }
            on_before = on;
            worst = std::max(worst, std::fabs(r.states.row(k)[out] - u));
        }
        EXPECT_GT(u, 1e-3);
        EXPECT_LE(worst, 1e-12 * SwitchedRc::V);
    }
}

TEST(TransientDamping, NodeHeldOnlyByAnInductorSettlesAfterTheDiodeBlocks) {
    // DCM boost: once the diode's current ends, switch and diode both block and the switch node sits at the input
    // (the inductor carries nothing). The trapezoidal rule alone kept it alternating by ±9 V around 12 V.
    CircuitBuilder b;
    weak_ties::dcm_boost(b, 1e-9);
    const double dt = 200e-9;
    const SwitchScheduleFn sched = circuits::pwm_schedule(b, 0, 100e3, 0.4, 0.013);
    pwl::PwlStateSpaceCache cache(b.graph(), b.pool());
    cache.build_lazy(dt);
    const SimulationResult r = run(cache, b, window(0.0, 1e-3, dt), Args{&sched});
    const std::int32_t sw = b.node_id_of("sw");
    const Eigen::Index i_l = static_cast<Eigen::Index>(b.pool().state_size(b.graph())) - 1;
    ASSERT_EQ(b.state_var_names()[static_cast<std::size_t>(i_l)], "I(L1)");
    std::uint64_t idle = 0;
    double worst = 0.0;
    for (std::uint64_t k = 1; k < r.times.size(); ++k) {
        // Idle at this sample and the one before: the step in which the current ended shows the halves' average.
        if (std::fabs(r.states.row(k)[i_l]) > 1e-6 || std::fabs(r.states.row(k - 1)[i_l]) > 1e-6) continue;
        ++idle;
        worst = std::max(worst, std::fabs(r.states.row(k)[sw] - 12.0));
    }
    EXPECT_GT(idle, 1000u);
    EXPECT_LE(worst, 1e-6);
}
