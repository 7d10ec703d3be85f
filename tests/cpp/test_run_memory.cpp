// Memory that runs out inside a run, outside its sample store, is named like the store's own (a SampleMemoryError,
// MemoryError in Python): the run, the time, the samples stored and their bytes, never a bare std::bad_alloc.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <new>
#include <optional>
#include <string>

#include <Eigen/Core>

#include "circuit/builder.hpp"
#include "engine/ped_common.hpp"
#include "numerics/cache.hpp"
#include "solvers/records.hpp"
#include "solvers/transient.hpp"
#include "solvers/transient_bdf1.hpp"
#include "solvers/transient_trbdf2.hpp"

#include "test_util.hpp"

using builder::CircuitBuilder;
using solver::StepObserverFn;
using test_util::message_of;
using topology::SwitchStateMask;

namespace {

// An RC low-pass: three unknowns (two node voltages and the source current).
CircuitBuilder rc() {
    CircuitBuilder b;
    b.add_voltage_source("V", "in", "gnd", 1.0).add_resistor("R", "in", "out", 1e3).add_capacitor("C", "out", "gnd",
                                                                                                  1e-6);
    return b;
}

SwitchStateMask all_off(double) { return SwitchStateMask(0); }

using RunFn = std::function<void(CircuitBuilder&, const StepObserverFn&)>;

void fixed_step(CircuitBuilder& b, const StepObserverFn& observer) {
    pwl::PwlStateSpaceCache cache(b.graph(), b.pool());
    cache.build_lazy(1e-6);
    solver::SimulationOptions o;
    o.t_end = 1e-4;
    o.dt = 1e-6;
    solver::run_transient(cache, b.graph(), b.pool(), o, all_off, {}, false, {}, observer, nullptr, {}, nullptr);
}

void bdf1(CircuitBuilder& b, const StepObserverFn& observer) {
    solver::SimulationOptions o;
    o.t_end = 1e-4;
    o.dt = 1e-6;
    solver::run_transient_bdf1(b, o, all_off, {}, false, observer, {});
}

void trbdf2(CircuitBuilder& b, const StepObserverFn& observer) {
    pwl::PwlStateSpaceCache cache(b.graph(), b.pool());
    solver::TrBdf2Options o;
    o.t_end = 1e-4;
    o.h_max = 1e-6;
    solver::run_transient_trbdf2(cache, b.graph(), b.pool(), o, all_off, {}, std::nullopt, nullptr, {}, {},
                                 observer, {}, nullptr);
}

}  // namespace

// The observer's fourth call fails to allocate, as an allocation inside a step would. The fixed-step runs call it
// before each step (after the sample at t_start), TR-BDF2 after each accepted step: three and four samples are in.
TEST(RunMemory, MemoryThatRunsOutInAStepIsNamedWithTheSamplesStored) {
    struct Case {
        const char* name;
        RunFn run;
        int samples;
    };
    const Case cases[] = {{"run_transient", fixed_step, 3}, {"run_transient_bdf1", bdf1, 3},
                          {"run_transient_trbdf2", trbdf2, 4}};
    CircuitBuilder b = rc();
    for (const Case& c : cases) {
        int calls = 0;
        const StepObserverFn observer = [&calls](double, const Eigen::VectorXd&) {
            if (++calls == 4) throw std::bad_alloc();
        };
        const std::string text = message_of<solver::SampleMemoryError>([&] { c.run(b, observer); });
        EXPECT_EQ(text.rfind(std::string(c.name) + ": memory ran out in the step at t = ", 0), 0u) << text;
        // 8 bytes for each of the three values, the time and the event count.
        const std::string stored = "after " + std::to_string(c.samples) + " samples of 3 values each (" +
                                   std::to_string(40 * c.samples) + " bytes with their times and event counts)";
        EXPECT_NE(text.find(stored), std::string::npos) << text;
    }
}

// A mask whose copy fails to allocate once `fail` is set: the third part of an engine sample.
struct FailingMask {
    static inline bool fail = false;
    FailingMask() = default;
    FailingMask(const FailingMask&) {
        if (fail) throw std::bad_alloc();
    }
    FailingMask& operator=(const FailingMask&) = default;
};

// The engine's store names the time, the samples whose time, state and mask are all in, and the events logged.
TEST(RunMemory, TheEnginesStoreNamesTheSamplesWhollyStored) {
    dsed::PedRunResult<FailingMask> r;
    r.state_size = 2;
    const Eigen::VectorXd x = Eigen::VectorXd::Zero(2);
    FailingMask::fail = false;
    for (int i = 0; i < 5; ++i) r.store(0.1 * i, x, FailingMask());
    r.event_log.emplace_back();
    FailingMask::fail = true;
    try {
        r.store(0.5, x, FailingMask());
        FAIL() << "the store did not fail";
    } catch (const dsed::StoreMemoryError& e) {
        EXPECT_FALSE(e.event);
        EXPECT_EQ(e.t, 0.5);
        EXPECT_EQ(e.samples, 5u);  // the sixth has its time and state but no mask
        EXPECT_EQ(e.width, 2u);
        EXPECT_EQ(e.events, 1u);
    }
    FailingMask::fail = false;
}
