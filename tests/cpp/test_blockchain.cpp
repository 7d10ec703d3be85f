// Block chain executor and control blocks: one-step lag, node binding, reset, injections, channel-driven switches,
// each block against its defining equation, and the PLL.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <deque>
#include <functional>
#include <future>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "control/blockchain.hpp"
#include "control/blocks.hpp"

namespace {

using namespace blockchain;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kTwoPi = 6.283185307179586;

// Builds an Eigen vector from a brace list, in order, for the state and the expected values.
Eigen::VectorXd vec(std::initializer_list<double> v) {
    Eigen::VectorXd x(static_cast<Eigen::Index>(v.size()));
    Eigen::Index i = 0;
    for (double d : v) x[i++] = d;
    return x;
}

TEST(InputRefs, ReadEveryKindAndNeverFail) {
    // read_input answers every input kind from this context alone: constants, channels, state
    // positions through ctx.x, time and dt.
    ChainContext ctx;
    const Eigen::VectorXd x = vec({1.5, -2.0});
    ctx.t = 0.25;
    ctx.dt = 1e-3;
    ctx.channels["c"] = 7.0;
    EXPECT_EQ(read_input(InputRef::const_value(3.0), ctx), 3.0);
    EXPECT_EQ(read_input(InputRef::channel("c"), ctx), 7.0);
    // A missing channel reads 0.0.
    EXPECT_EQ(read_input(InputRef::channel("missing"), ctx), 0.0);
    EXPECT_EQ(ctx.channels.count("missing"), 0u);  // a read never creates a channel
    // With ctx.x still null, a state read gives 0.0 rather than dereferencing.
    EXPECT_EQ(read_input(InputRef::node_index(1), ctx), 0.0);  // no state yet
    ctx.x = &x;
    EXPECT_EQ(read_input(InputRef::node_index(1), ctx), -2.0);
    // Position 2 is past the two-entry state and reads 0.0.
    EXPECT_EQ(read_input(InputRef::node_index(2), ctx), 0.0);
    EXPECT_EQ(read_input(InputRef::node("n"), ctx), 0.0);  // unresolved
    EXPECT_EQ(read_input(InputRef::time(), ctx), 0.25);
    EXPECT_EQ(read_input(InputRef::dt(), ctx), 1e-3);
    // An unknown kind number falls through to 0.0, whatever its value field holds.
    InputRef odd;
    odd.kind = 9;
    odd.value = 5.0;
    EXPECT_EQ(read_input(odd, ctx), 0.0);
}

TEST(BlockChain, LaterBlockIsSeenOneCallLate) {
    // "a" reads "b", which a later block writes from the time: "a" lags one observer call behind.
    BlockChain chain;
    chain.append(make_gain_step(std::make_shared<Gain>(), InputRef::channel("b"), "a"));
    chain.append(make_gain_step(std::make_shared<Gain>(), InputRef::time(), "b"));
    chain.record_channel("a", 8);
    chain.record_channel("b", 0);
    const Eigen::VectorXd x = vec({0.0});
    auto obs = chain.make_step_observer(0.1);
    // b is written from the time after a has copied b, so at t = 1, 2, 3 channel a sees 0 (b not
    // yet written), then 1, then 2.
    for (double t : {1.0, 2.0, 3.0}) obs(t, x);
    EXPECT_EQ(chain.recordings["a"], (std::vector<double>{0.0, 1.0, 2.0}));
    EXPECT_EQ(chain.recordings["b"], (std::vector<double>{1.0, 2.0, 3.0}));
    EXPECT_EQ(chain.recording_times, (std::vector<double>{1.0, 2.0, 3.0}));
    EXPECT_EQ(chain.ctx.dt, 0.1);
}

TEST(BlockChain, RecordingsOfEmptyChainAndLateRegistration) {
    BlockChain chain;
    chain.record_channel("never", 0);
    const Eigen::VectorXd x = vec({0.0});
    // A chain with no steps still records one sample per observe: the registered channel reads 0.0
    // because it was never written.
    chain.observe(0.0, 1.0, x);
    chain.record_channel("late", 0);
    chain.recordings["never"].push_back(42.0);  // kept by a second registration
    // Registering a channel again keeps the samples it already holds, including the 42 pushed by
    // hand.
    chain.record_channel("never", 4);
    chain.observe(1.0, 1.0, x);
    EXPECT_EQ(chain.recordings["never"], (std::vector<double>{0.0, 42.0, 0.0}));
    // A channel registered after the first observe has only the second observe's sample.
    EXPECT_EQ(chain.recordings["late"].size(), 1u);
    EXPECT_EQ(chain.recording_times.size(), 2u);
    EXPECT_EQ(chain.get_channel("never"), 0.0);
    // Reading an unwritten channel returns 0.0 and does not add it to the channel map.
    EXPECT_EQ(chain.ctx.channels.count("never"), 0u);
    chain.clear_recordings();
    EXPECT_TRUE(chain.recording_times.empty());
    // clear_recordings empties the time axis but keeps both registrations.
    EXPECT_EQ(chain.recordings.size(), 2u);
}

TEST(BlockChain, NodeReferencesSurviveStepListGrowth) {
    BlockChain chain;
    chain.append(make_gain_step(std::make_shared<Gain>(), InputRef::node("vout"), "g0"));
    // Enough steps that the step list reallocates many times after the reference was registered.
    for (int i = 0; i < 200; ++i)
        chain.append(make_gain_step(std::make_shared<Gain>(), InputRef::node(i % 2 ? "vout" : "vin"), "g"));
    // g0 plus the 100 odd-numbered steps read vout; the references stay usable after the step list
    // has regrown many times.
    EXPECT_EQ(chain.node_refs["vout"].size(), 101u);
    std::vector<std::string> asked;
    chain.bind_nodes([&](const std::string& name) {
        asked.push_back(name);
        return name == "vout" ? 2 : 0;
    });
    // bind_nodes calls the resolver once per distinct node name, here vout and vin, not once per
    // reference.
    EXPECT_EQ(asked.size(), 2u);
    const Eigen::VectorXd x = vec({1.0, 0.0, 5.0});
    chain.observe(0.0, 1.0, x);
    // vout was bound to position 2, which holds 5.0, and the gain has its default factor of 1
    // here.
    EXPECT_EQ(chain.get_channel("g0"), 5.0);

    BlockChain other;
    other.append(make_gain_step(std::make_shared<Gain>(), InputRef::node("a"), "o1"));
    // A node_index input is already resolved, so only the named node a can be reported as unknown.
    other.append(make_gain_step(std::make_shared<Gain>(), InputRef::node_index(1), "o2"));
    try {
        // A negative index from the resolver marks the name as unknown, and bind_nodes throws
        // naming it.
        other.bind_nodes([](const std::string&) { return -1; });
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "BlockChain::bind_nodes: unknown node 'a'");
    }
}

TEST(BlockChain, ResetClearsStateChannelsInjectionsAndRecordings) {
    BlockChain chain;
    auto integ = std::make_shared<Integrator>();
    // The integrator takes its step from ctx.dt, so each observe with dt 0.5 adds 1.0·0.5.
    chain.append(make_integrator_step(integ, InputRef::const_value(1.0), InputRef::dt(), "y"));
    chain.set_b_extra(1, 2.5);
    chain.record_channel("y", 0);
    // Each appended step brings one reset entry; chain.reset() runs them.
    EXPECT_EQ(chain.resets.size(), 1u);
    const Eigen::VectorXd x = vec({0.0, 0.0});
    chain.observe(0.0, 0.5, x);
    chain.observe(0.5, 0.5, x);
    // Two observes of 0.5 each give y = 1.0.
    EXPECT_EQ(chain.get_channel("y"), 1.0);
    // reset zeroes block state, channels, injections and recorded samples, but the steps
    // themselves stay (size 1).
    chain.reset();
    EXPECT_EQ(integ->y, 0.0);
    EXPECT_TRUE(chain.ctx.channels.empty());
    EXPECT_TRUE(chain.b_extra.empty());
    EXPECT_TRUE(chain.recordings["y"].empty());
    EXPECT_EQ(chain.size(), 1u);
    chain.observe(1.0, 0.5, x);
    // After the reset the integral restarts from 0, so one step gives 0.5 again.
    EXPECT_EQ(chain.get_channel("y"), 0.5);

    // Steps hold the addresses of their channels: after a reset erased them, they must look them up again.
    chain.append(make_gain_step(std::make_shared<Gain>(), InputRef::channel("ext"), "copy"));
    chain.set_channel("ext", 1.0);
    chain.observe(2.0, 0.5, x);
    EXPECT_EQ(chain.get_channel("copy"), 1.0);
    chain.reset();
    chain.set_channel("ext", 2.0);
    chain.observe(3.0, 0.5, x);
    EXPECT_EQ(chain.get_channel("copy"), 2.0);
    // After the second reset the integrator also restarted and has taken exactly one 0.5 step.
    EXPECT_EQ(chain.get_channel("y"), 0.5);
}

TEST(BlockChain, SourceVectorLeavesOutPositionsOutsideTheState) {
    BlockChain chain;
    // A negative row is refused outright and nothing is stored.
    EXPECT_THROW(chain.set_b_extra(-1, 1.0), std::out_of_range);
    EXPECT_TRUE(chain.b_extra.empty());
    chain.set_b_extra(0, 2.0);
    chain.set_b_extra(3, 3.0);
    // The function reads the chain's current injections each time it is called, sized to the state
    // it was made for.
    const auto fn = chain.make_b_extra_fn(4);
    EXPECT_EQ(fn(0.0), vec({2.0, 0.0, 0.0, 3.0}));
    EXPECT_TRUE(chain.check_indices("run", 4).empty());
    // Row 4 is outside a state of 4: the source vector leaves it out, and the check says so.
    chain.set_b_extra(4, 4.0);
    // Row 4 was added after fn was made and is dropped, because fn builds vectors of size 4.
    EXPECT_EQ(fn(0.0), vec({2.0, 0.0, 0.0, 3.0}));
    EXPECT_EQ(chain.check_indices("run", 4),
              std::vector<std::string>{"run: the chain injects into source row 4 (set_b_extra), outside the circuit's "
                                       "state of size 4; the source vector leaves that row out"});
    // A state of size 5 contains row 4, so the same injection draws no warning there.
    EXPECT_TRUE(chain.check_indices("run", 5).empty());
    // A state size of 2^31 is refused when the function is made.
    EXPECT_THROW(chain.make_b_extra_fn(std::size_t{1} << 31), std::invalid_argument);
    chain.reset();
    // After a reset there are no injections, and a size-0 state gives an empty vector.
    EXPECT_EQ(chain.make_b_extra_fn(0)(1.0).size(), 0);
}

TEST(BlockChain, DeclaredPositionsOutsideTheStateAreNamedAndReadAsZero) {
    BlockChain chain;
    // Each entry is a name, a position and whether that position is a source row (true) or a state
    // read (false).
    chain.declare_indices("adder", {{"current_idx", -1, false}, {"other_idx", 7, false}, {"low_idx", -3, false},
                                    {"row_idx", 5, true}, {"neg_row_idx", -1, true}, {"fine_idx", 2, false}});
    // -1 is the usual "no current": not mentioned; the rest outside a state of 5 are, each by its argument.
    EXPECT_EQ(chain.check_indices("run", 5),
              (std::vector<std::string>{
                  "run: adder was given other_idx = 7, outside the circuit's state of size 5; the block reads a "
                  "current of 0.0 there",
                  "run: adder was given low_idx = -3, outside the circuit's state of size 5; the block reads a "
                  "current of 0.0 there",
                  "run: adder was given row_idx = 5, outside the circuit's state of size 5; the source vector leaves "
                  "that row out (the block acts on nothing there)",
                  "run: adder was given neg_row_idx = -1, outside the circuit's state of size 5; the source vector "
                  "leaves that row out (the block acts on nothing there)"}));
    // At size 8, positions 7 and 5 are in range; the warnings left are low_idx = -3 and the row at
    // -1.
    EXPECT_EQ(chain.check_indices("run", 8).size(), 2u);  // the two negative ones
}

TEST(BlockChain, PreResolvedNodeInputsAreCheckedAgainstTheState) {
    // A node_idx input beyond the state reads 0.0 at every step: the run's check names it.
    EXPECT_THROW(InputRef::node_index(-1), std::out_of_range);
    BlockChain chain;
    chain.append(make_gain_step(std::make_shared<Gain>(), InputRef::node_index(2), "y"));
    // A pre-resolved input lands in node_reads by position and stays out of node_refs, which holds
    // named references only.
    EXPECT_EQ(chain.node_reads, (std::vector<std::int32_t>{2}));
    EXPECT_TRUE(chain.node_refs.empty());
    EXPECT_TRUE(chain.check_indices("run", 3).empty());
    EXPECT_EQ(chain.check_indices("run", 2),
              std::vector<std::string>{"run: a block of the chain reads state position 2 through a node_idx input, "
                                       "outside the circuit's state of size 2; it reads 0.0 there"});
    InputRef unresolved;
    unresolved.kind = InputRef::Node;  // no name and no position
    // A Node input with neither a name nor a position cannot be registered.
    EXPECT_THROW(chain.register_node_input(&unresolved), std::out_of_range);
}

TEST(BlockChain, ObserverStepMustBeFiniteAndPositive) {
    BlockChain chain;
    // Zero, negative, NaN and infinite steps are each refused; only a finite positive step makes
    // an observer.
    for (const double dt : {0.0, -1e-3, kNaN, std::numeric_limits<double>::infinity()})
        EXPECT_THROW(chain.make_step_observer(dt), std::invalid_argument) << dt;
    EXPECT_NO_THROW(chain.make_step_observer(1e-6));
}

TEST(ChainSwitchSchedule, ChannelsAboveHalfTurnBitsOn) {
    BlockChain chain;
    // Pairs map a channel to a bit of a 4-bit mask. Gate and other share bit 2.
    const auto fn = make_chain_switch_fn(chain, 4, {{"gate", 2}, {"other", 2}, {"half", 0}, {"nan", 1}});
    chain.set_channel("half", 0.5);
    chain.set_channel("nan", kNaN);
    // Exactly 0.5 and NaN both leave their bits off: a bit turns on only for values strictly above
    // 0.5.
    EXPECT_EQ(fn(0.0), topology::SwitchStateMask(4));
    // The next double above 0.5 is enough to turn bit 2 on.
    chain.set_channel("gate", std::nextafter(0.5, 1.0));
    topology::SwitchStateMask want(4);
    want.set(2, true);
    EXPECT_EQ(fn(0.0), want);
    chain.set_channel("gate", 0.0);
    chain.set_channel("other", 1.0);  // two pairs on one bit act as an OR
    // Gate is now 0 but other is 1; either channel above 0.5 holds bit 2 on.
    EXPECT_EQ(fn(0.0), want);
    // Bits at or above the width, and negative bits, are refused with out_of_range.
    EXPECT_THROW(make_chain_switch_fn(chain, 4, {{"g", 4}}), std::out_of_range);
    EXPECT_THROW(make_chain_switch_fn(chain, 4, {{"g", -1}}), std::out_of_range);
    // A width of 2^40 is refused with invalid_argument.
    EXPECT_THROW(make_chain_switch_fn(chain, std::uint64_t{1} << 40, {}), std::invalid_argument);
}

TEST(ChainUseGuard, NobodyElseUsesAHeldChain) {
    BlockChain chain;
    {
        // While the guard lives, the chain is marked in use and tied to this thread.
        ChainUseGuard hold(chain, "run");
        EXPECT_TRUE(chain.in_use());
        // The run's own callbacks run on its thread: they may set channel values, but not change the chain, and
        // a run started from one is refused.
        EXPECT_NO_THROW(chain.set_channel("same_thread", 1.0));
        EXPECT_THROW(chain.reset(), std::runtime_error);
        EXPECT_THROW(chain.append(make_gain_step(std::make_shared<Gain>(), InputRef::time(), "y")), std::runtime_error);
        // A second guard on the same thread is refused as well, so a run cannot start from inside
        // one of its own callbacks.
        EXPECT_THROW(ChainUseGuard(chain, "nested"), std::runtime_error);
        EXPECT_NO_THROW(chain.require_idle_or_held_here("switch fn"));
        // Every call on the other thread, even a channel write, must be refused while this thread
        // holds the chain.
        auto other = std::async(std::launch::async, [&] {
            int refused = 0;
            try { chain.set_channel("x", 1.0); } catch (const std::runtime_error&) { ++refused; }
            try { chain.reset(); } catch (const std::runtime_error&) { ++refused; }
            try { chain.append(make_gain_step(std::make_shared<Gain>(), InputRef::time(), "y")); }
            catch (const std::runtime_error&) { ++refused; }
            try { ChainUseGuard second(chain, "run2"); } catch (const std::runtime_error&) { ++refused; }
            try { chain.require_idle_or_held_here("switch fn"); } catch (const std::runtime_error&) { ++refused; }
            return refused;
        });
        // All five attempts on the other thread failed.
        EXPECT_EQ(other.get(), 5);
        EXPECT_EQ(chain.size(), 0u);
        // The refused write of x stored nothing; only this thread's channel exists.
        EXPECT_EQ(chain.ctx.channels.size(), 1u);  // only the run's own thread's value
        EXPECT_EQ(chain.get_channel("same_thread"), 1.0);
    }
    EXPECT_FALSE(chain.in_use());
    // Once the guard is destroyed, any thread may write channels again.
    std::thread([&] { chain.set_channel("after", 1.0); }).join();
    EXPECT_EQ(chain.get_channel("after"), 1.0);
    try {
        // The outer guard is released during unwinding, which is why the chain is free again after
        // this block.
        ChainUseGuard hold(chain, "run");
        ChainUseGuard second(chain, "second run");
        FAIL();
    } catch (const std::runtime_error& e) {
        // Checked by prefix: the message starts with the refused caller's name and says the chain
        // is held.
        EXPECT_EQ(std::string(e.what()).rfind("second run: the chain is in use by a running simulation", 0), 0u)
            << e.what();
    }
}

TEST(ChainUseGuard, BindNodesHoldsTheChainWhileItsCallbackRuns) {
    // A callback that added node blocks would grow the map bind_nodes walks (and never end).
    BlockChain chain;
    chain.append(make_gain_step(std::make_shared<Gain>(), InputRef::node("a"), "y"));
    int calls = 0;
    // bind_nodes holds the chain while its callback runs, so the append inside the callback
    // throws, and the exception leaves bind_nodes.
    EXPECT_THROW(chain.bind_nodes([&](const std::string&) {
        ++calls;
        chain.append(make_gain_step(std::make_shared<Gain>(), InputRef::node("b"), "z"));
        return 0;
    }),
                 std::runtime_error);
    // The resolver ran once before the throw, and the refused append added no step.
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(chain.size(), 1u);
    // The guard is released when the exception passes through, so the chain can be bound again.
    EXPECT_FALSE(chain.in_use());
    chain.bind_nodes([](const std::string&) { return 1; });
    const Eigen::VectorXd x = vec({0.0, 4.0});
    chain.observe(0.0, 1.0, x);
    // The retry binds a to position 1, which holds 4.0.
    EXPECT_EQ(chain.get_channel("y"), 4.0);
}

// One chain step of a single block fed constants: the channel it writes.
double run_once(StepResetPair pair, const std::string& out = "y") {
    // A fresh chain per call, so a block's state never carries over between cases.
    BlockChain chain;
    chain.append(std::move(pair));
    const Eigen::VectorXd x = vec({0.0});
    // One step at t = 0 with dt 0.1, which is the dt the stateful blocks would see.
    chain.observe(0.0, 0.1, x);
    return chain.get_channel(out);
}

InputRef k(double v) { return InputRef::const_value(v); }

TEST(ControlBlocks, StatelessBlocksAgainstTheirEquations) {
    auto gain = std::make_shared<Gain>();
    gain->k = -3.0;
    auto sum = std::make_shared<Sum>();
    sum->w0 = 2.0;
    sum->w1 = -1.0;
    sum->w2 = 0.5;
    auto lim = std::make_shared<Limiter>();
    lim->min_v = 1.0;
    lim->max_v = -1.0;  // inverted limits: above max gives max, below min gives min
    auto math = [](std::uint8_t op) {
        auto m = std::make_shared<MathBlock>();
        m->op = op;
        return m;
    };
    struct Case {
        const char* what;
        double got, want;
    };
    // Sum gives 2·1 − 1·2 + 0.5·4 = 2. MathBlock ops 0 to 7 are add, subtract, multiply, divide,
    // abs, negate, square root and square; division by either signed zero and the square root of a
    // negative number give 0, and an unknown op gives 0.
    const Case cases[] = {
        {"gain", run_once(make_gain_step(gain, k(2.0), "y")), -6.0},
        {"subtract", run_once(make_subtract_step(std::make_shared<Subtract>(), k(5.0), k(7.0), "y")), -2.0},
        {"sum", run_once(make_sum_step(sum, k(1.0), k(2.0), k(4.0), "y")), 2.0},
        {"add", run_once(make_math_block_step(math(0), k(3.0), k(4.0), "y")), 7.0},
        {"sub", run_once(make_math_block_step(math(1), k(3.0), k(4.0), "y")), -1.0},
        {"mul", run_once(make_math_block_step(math(2), k(3.0), k(4.0), "y")), 12.0},
        {"div", run_once(make_math_block_step(math(3), k(3.0), k(4.0), "y")), 0.75},
        {"div0", run_once(make_math_block_step(math(3), k(3.0), k(0.0), "y")), 0.0},
        {"div-0", run_once(make_math_block_step(math(3), k(3.0), k(-0.0), "y")), 0.0},
        {"abs", run_once(make_math_block_step(math(4), k(-3.0), k(0.0), "y")), 3.0},
        {"neg", run_once(make_math_block_step(math(5), k(3.0), k(0.0), "y")), -3.0},
        {"sqrt", run_once(make_math_block_step(math(6), k(9.0), k(0.0), "y")), 3.0},
        {"sqrt<0", run_once(make_math_block_step(math(6), k(-4.0), k(0.0), "y")), 0.0},
        {"pow2", run_once(make_math_block_step(math(7), k(-3.0), k(0.0), "y")), 9.0},
        {"op 8", run_once(make_math_block_step(math(8), k(3.0), k(4.0), "y")), 0.0},
        {"limit hi", run_once(make_limiter_step(lim, k(5.0), "y")), -1.0},
        {"limit lo", run_once(make_limiter_step(lim, k(-5.0), "y")), 1.0},
    };
    for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.what;
    // The square root of NaN gives 0 like a negative input, but division by NaN and limiting NaN
    // both pass the NaN through.
    EXPECT_EQ(run_once(make_math_block_step(math(6), k(kNaN), k(0.0), "y")), 0.0);
    EXPECT_TRUE(std::isnan(run_once(make_math_block_step(math(3), k(1.0), k(kNaN), "y"))));
    EXPECT_TRUE(std::isnan(run_once(make_limiter_step(lim, k(kNaN), "y"))));
}

TEST(ControlBlocks, PIControllerTrapezoidAndAntiWindup) {
    PIController pi;
    pi.Kp = 1.0;
    pi.Ki = 10.0;
    pi.output_min = -1.0;
    pi.output_max = 1.0;
    // The error is 2 − 0 = 2. The trapezoid adds 10·0.1·(2 + 0)/2 = 1, so u = 2 + 1 = 3 exceeds
    // the maximum of 1; the output is clamped and the integral is left unchanged.
    EXPECT_EQ(pi.update(2.0, 0.0, 0.1), 1.0);  // u = 3 > 1 with e > 0: the integral is kept
    EXPECT_EQ(pi.integral, 0.0);
    // The previous error is stored even when the integral was held, so the next trapezoid starts
    // from it.
    EXPECT_EQ(pi.prev_error, 2.0);

    PIController free_pi;
    free_pi.Kp = 0.5;
    free_pi.Ki = 4.0;
    free_pi.update(1.0, 0.0, 0.1);
    const double y = free_pi.update(1.0, 0.0, 0.1);
    // The first call adds 4·0.1·(1 + 0)/2 = 0.2 and the second adds 4·0.1·(1 + 1)/2 = 0.4, giving
    // 0.6; y = 0.5·1 + 0.6 = 1.1.
    const double integral = 4.0 * 0.1 * 0.5 * (1.0 + 0.0) + 4.0 * 0.1 * 0.5 * (1.0 + 1.0);
    EXPECT_DOUBLE_EQ(free_pi.integral, integral);
    EXPECT_DOUBLE_EQ(y, 0.5 + integral);
    // A NaN error reaches both the output and the stored integral.
    EXPECT_TRUE(std::isnan(free_pi.update(kNaN, 0.0, 0.1)));
    EXPECT_TRUE(std::isnan(free_pi.integral));
}

TEST(ControlBlocks, PIDDerivativeOnMeasurement) {
    PIDController pid;
    pid.Kp = 2.0;
    pid.Ki = 1.0;
    pid.Kd = 0.5;
    // The PID integral is rectangular: Ki·e·dt = 1·1·0.1 = 0.1, added to Kp·e = 2.
    EXPECT_DOUBLE_EQ(pid.update(1.0, 0.0, 0.1), 2.0 + 0.1);  // first call: no derivative term
    // measured 0 -> 0.2 over 0.1 s: raw derivative 2, entering with a minus sign.
    EXPECT_DOUBLE_EQ(pid.update(1.0, 0.2, 0.1), 2.0 * 0.8 + (0.1 + 0.08) - 0.5 * 2.0);
    const double d_before = pid.d_filtered;
    // With a zero step the filtered derivative is left untouched.
    pid.update(1.0, 5.0, 0.0);  // dt 0: no derivative term
    EXPECT_EQ(pid.d_filtered, d_before);

    PIDController filtered;
    filtered.Kd = 1.0;
    filtered.tau_d = 0.1;
    filtered.update(0.0, 0.0, 0.1);
    // The raw derivative is (1 − 0)/0.1 = 10. Filtering with dt/(tau_d + dt) = 0.1/0.2 = 0.5 gives
    // 5, which enters with a minus sign.
    EXPECT_DOUBLE_EQ(filtered.update(0.0, 1.0, 0.1), -(0.1 / 0.2) * 10.0);
    filtered.reset();
    EXPECT_EQ(filtered.update(0.0, 7.0, 0.1), 0.0);  // first again after reset

    PIDController sat;
    sat.Kp = 1.0;
    sat.Ki = 1.0;
    sat.output_max = 0.5;
    EXPECT_EQ(sat.update(1.0, 0.0, 1.0), 0.5);
    // Kp·e + Ki·e·dt = 2 exceeds 0.5 with the error still positive, so the output clamps and the
    // integral stays at 0.
    EXPECT_EQ(sat.integral, 0.0);  // saturated with the error pushing further: integration stops
}

TEST(ControlBlocks, FiltersIntegratorDifferentiatorMovingAverage) {
    FirstOrderLowPass lpf;
    lpf.tau = 0.3;
    // The step weight is dt/(tau + dt) = 0.1/0.4 = 0.25, so starting from 0 the output moves to
    // 0.25.
    EXPECT_DOUBLE_EQ(lpf.update(1.0, 0.1), 0.25);
    EXPECT_EQ(lpf.update(4.0, 0.0), 4.0);  // zero dt passes the input through
    lpf.tau = 0.0;
    // A zero time constant passes the input through.
    EXPECT_EQ(lpf.update(-2.0, 0.1), -2.0);
    lpf.tau = kNaN;
    EXPECT_TRUE(std::isnan(lpf.update(1.0, 0.1)));

    Integrator integ;
    integ.gain = 2.0;
    integ.output_max = 1.0;
    // 2·3·0.1 = 0.6 on the first step. The next would be 1.2, which clamps to 1, and the held
    // value stays 1.
    EXPECT_DOUBLE_EQ(integ.update(3.0, 0.1), 0.6);
    EXPECT_EQ(integ.update(3.0, 0.1), 1.0);
    EXPECT_EQ(integ.update(3.0, 0.1), 1.0);
    // The stored value is the clamped 1, not 1.2, so a negative input brings it down at once: 1 −
    // 0.2 = 0.8.
    EXPECT_DOUBLE_EQ(integ.update(-1.0, 0.1), 0.8);  // leaves the limit at once

    Differentiator diff;
    // The first sample has no predecessor and gives 0.
    EXPECT_EQ(diff.step(3.0, 0.1), 0.0);
    // (3.5 − 3)/0.1 = 5 with no filtering.
    EXPECT_DOUBLE_EQ(diff.step(3.5, 0.1), 5.0);
    diff.filter_alpha = 0.5;
    EXPECT_DOUBLE_EQ(diff.step(4.5, 0.1), 5.0);  // y = 0 + 0.5·(10 - 0)
    // A zero step gives 0 instead of dividing by zero.
    EXPECT_EQ(diff.step(9.0, 0.0), 0.0);

    MovingAverageFilter avg;
    avg.window = 3;
    std::vector<double> got;
    for (double v : {1.0, 2.0, 3.0, 4.0}) got.push_back(avg.step(v));
    // Window 3: 1, (1 + 2)/2 = 1.5, (1 + 2 + 3)/3 = 2, then (2 + 3 + 4)/3 = 3 once the first
    // sample has left.
    EXPECT_EQ(got, (std::vector<double>{1.0, 1.5, 2.0, 3.0}));
    MovingAverageFilter none;
    none.window = 0;
    // A zero window yields NaN and keeps no samples.
    EXPECT_TRUE(std::isnan(none.step(1.0)));
    EXPECT_TRUE(none.buffer.empty());
}

// Mean of the last min(k + 1, window) samples, summed afresh each time.
double windowed_mean(const std::vector<double>& xs, std::size_t k, std::size_t window) {
    // For example, k = 5 and window 3 give first = 3, the mean of xs[3..5]; with k = 1 only two
    // samples exist, so first = 0.
    const std::size_t first = k + 1 > window ? k + 1 - window : 0;
    double sum = 0.0;
    for (std::size_t j = first; j <= k; ++j) sum = xs[j] + sum;
    return sum / static_cast<double>(k + 1 - first);
}

TEST(ControlBlocks, MovingAverageRecoversOnceABadSampleLeavesItsWindow) {
    constexpr double kInf = std::numeric_limits<double>::infinity();
    const std::vector<double> ones(8, 1.0);
    // Each sequence is eight ones, then the bad samples, then eight more ones, so every window
    // eventually holds ones only.
    auto with = [&](std::initializer_list<double> bad) {
        std::vector<double> xs = ones;
        xs.insert(xs.end(), bad);
        xs.insert(xs.end(), ones.begin(), ones.end());
        return xs;
    };
    struct Case {
        const char* what;
        std::vector<double> xs;
    };
    const Case cases[] = {
        {"1e20 among ones", with({1e20})},
        {"-1e20 then 3e20", with({-1e20, 3e20})},
        {"inf", with({kInf})},
        {"-inf", with({-kInf})},
        {"NaN", with({kNaN})},
        {"inf and -inf", with({kInf, 2.0, -kInf})},
        {"finite samples that overflow the sum", with({1e308, 1e308})},
        {"tiny after huge", {1e15, 1e15, 1e-3, 2e-3, 3e-3, 4e-3, 5e-3, 6e-3, 7e-3}},
    };
    for (const std::size_t window : {std::size_t{1}, std::size_t{3}}) {
        for (const auto& c : cases) {
            MovingAverageFilter avg;
            avg.window = window;
            for (std::size_t k = 0; k < c.xs.size(); ++k) {
                const double got = avg.step(c.xs[k]);
                const double want = windowed_mean(c.xs, k, window);
                // A NaN in the window must give NaN. An infinite fresh mean must be matched
                // exactly, as with two 1e308 samples in a window of 3.
                if (std::isnan(want)) {
                    EXPECT_TRUE(std::isnan(got)) << c.what << " window " << window << " step " << k;
                } else if (std::isinf(want)) {
                    EXPECT_EQ(got, want) << c.what << " window " << window << " step " << k;
                } else {
                    // A running sum may differ from the fresh one by a few roundings of the largest sample it held.
                    double scale = 0.0;
                    for (std::size_t j = k + 1 > window ? k + 1 - window : 0; j <= k; ++j)
                        scale = std::max(scale, std::fabs(c.xs[j]));
                    // The tolerance scales with the largest magnitude still in the window, so 1e-3
                    // samples that follow 1e15 are judged against 1e15 while it remains.
                    EXPECT_NEAR(got, want, 1e-14 * scale) << c.what << " window " << window << " step " << k;
                }
            }
            // The last sequence ends in 7e-3 and skips this line; every other one ends in ones and
            // must return exactly 1 again.
            if (c.xs.back() == 1.0) EXPECT_EQ(avg.step(1.0), 1.0) << c.what;  // fully recovered
        }
    }
}

TEST(ControlBlocks, MovingAverageKeepsTheRunningSumOnModerateValues) {
    // The running sum the filter is defined by, against a hand recursion: equal to the last bit.
    MovingAverageFilter avg;
    avg.window = 7;
    std::deque<double> buf;
    double sum = 0.0;
    std::uint64_t seed = 12345;
    for (int k = 0; k < 5000; ++k) {
        // A 64-bit linear congruential step gives a repeatable pseudo-random sequence without
        // library generators.
        seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
        // The top 53 bits of the seed are scaled into [0, 1) and then mapped to [−100, 100).
        const double x = static_cast<double>(seed >> 11) / 9007199254740992.0 * 200.0 - 100.0;
        buf.push_back(x);
        // The new sample is added before the oldest is subtracted, in this operand order;
        // ASSERT_EQ then requires the filter's result to match to the last bit.
        sum = x + sum;
        if (buf.size() > 7) {
            sum -= buf.front();
            buf.pop_front();
        }
        ASSERT_EQ(avg.step(x), sum / static_cast<double>(buf.size())) << k;
    }
    avg.step(kNaN);
    // After the NaN poisons the sum, reset clears it together with the buffer, so the next mean is
    // the sample itself.
    avg.reset();  // forgets the NaN with the rest
    EXPECT_EQ(avg.step(4.0), 4.0);
}

// The factories refuse what a block would run to NaN or nonsense on, naming block and parameter.
TEST(ControlBlocks, FactoriesRefuseParametersABlockCannotRunOn) {
    constexpr double kInf = std::numeric_limits<double>::infinity();
    const InputRef one = InputRef::const_value(1.0);
    struct Case {
        const char* message;  // prefix of the refusal, or nullptr when the value is accepted
        std::function<StepResetPair()> make;
    };
    auto gain = [&](double k) {
        auto b = std::make_shared<Gain>();
        b->k = k;
        return make_gain_step(b, one, "y");
    };
    auto sum = [&](double w2) {
        auto b = std::make_shared<Sum>();
        b->w2 = w2;
        return make_sum_step(b, one, one, one, "y");
    };
    auto pi = [&](double Kp, double Ki) {
        auto b = std::make_shared<PIController>();
        b->Kp = Kp;
        b->Ki = Ki;
        return make_pi_controller_step(b, one, one, InputRef::dt(), "y");
    };
    auto pid = [&](double Kd, double tau_d) {
        auto b = std::make_shared<PIDController>();
        b->Kd = Kd;
        b->tau_d = tau_d;
        return make_pid_controller_step(b, one, one, InputRef::dt(), "y");
    };
    auto lpf = [&](double tau) {
        auto b = std::make_shared<FirstOrderLowPass>();
        b->tau = tau;
        return make_first_order_lpf_step(b, one, InputRef::dt(), "y");
    };
    auto integ = [&](double g) {
        auto b = std::make_shared<Integrator>();
        b->gain = g;
        return make_integrator_step(b, one, InputRef::dt(), "y");
    };
    auto diff = [&](double alpha) {
        auto b = std::make_shared<Differentiator>();
        b->filter_alpha = alpha;
        return make_differentiator_step(b, one, InputRef::dt(), "y");
    };
    auto pwm = [&](double phase) {
        auto b = std::make_shared<PwmGenerator>();
        b->phase = phase;
        return make_pwm_generator_step(b, one, InputRef::time(), "y");
    };
    auto pll = [&](double f, double Ki) {
        auto b = std::make_shared<PLL>();
        b->f_nominal = f;
        b->Ki = Ki;
        return make_pll_step(b, one, one, InputRef::dt(), "t", "w", "f");
    };
    // A case with a null message must build and run two steps with every channel finite. Negative
    // gains, tau_d or tau at or below 0, and negative filter_alpha are accepted as unfiltered or
    // pass-through.
    const Case cases[] = {
        {"Gain: k must be finite, got nan", [&] { return gain(kNaN); }},
        {"Gain: k must be finite, got -inf", [&] { return gain(-kInf); }},
        {nullptr, [&] { return gain(-3.0); }},
        {"Sum: w2 must be finite, got inf", [&] { return sum(kInf); }},
        {"PIController: Kp must be finite, got nan", [&] { return pi(kNaN, 1.0); }},
        {"PIController: Ki must be finite, got inf", [&] { return pi(1.0, kInf); }},
        {nullptr, [&] { return pi(-1.0, 0.0); }},
        {"PIDController: Kd must be finite, got nan", [&] { return pid(kNaN, 0.0); }},
        {nullptr, [&] { return pid(1.0, -1e-3); }},  // 0 or less: unfiltered
        {"PIDController: tau_d must be finite, got inf", [&] { return pid(1.0, kInf); }},
        {nullptr, [&] { return pid(1.0, 0.0); }},
        {nullptr, [&] { return lpf(-0.5); }},  // 0 or less: passes its input through
        {"FirstOrderLowPass: tau must be finite, got nan", [&] { return lpf(kNaN); }},
        {"FirstOrderLowPass: tau must be finite, got -inf", [&] { return lpf(-kInf); }},
        {nullptr, [&] { return lpf(0.0); }},
        {"Integrator: gain must be finite, got inf", [&] { return integ(kInf); }},
        {"Differentiator: filter_alpha must be finite and <= 1", [&] { return diff(1.5); }},
        {nullptr, [&] { return diff(-0.1); }},  // 0 or less: unfiltered
        {"Differentiator: filter_alpha must be finite and <= 1", [&] { return diff(kNaN); }},
        {nullptr, [&] { return diff(0.0); }},
        {nullptr, [&] { return diff(1.0); }},
        {"PwmGenerator: phase must be finite, got nan", [&] { return pwm(kNaN); }},
        {"PLL: f_nominal must be finite, got nan", [&] { return pll(kNaN, 1.0); }},
        {"PLL: Ki must be finite, got -inf", [&] { return pll(50.0, -kInf); }},
        {nullptr, [&] { return pll(-50.0, 0.0); }},
    };
    for (const auto& c : cases) {
        if (c.message == nullptr) {
            BlockChain chain;
            chain.append(c.make());
            // Two observes, so that blocks that skip their first call, such as the derivatives,
            // also run a real step.
            chain.observe(0.0, 1e-3, vec({0.0}));
            chain.observe(1e-3, 1e-3, vec({0.0}));
            for (const auto& [name, v] : chain.ctx.channels) EXPECT_TRUE(std::isfinite(v)) << name;
            continue;
        }
        try {
            c.make();
            ADD_FAILURE() << c.message << ": accepted";
        } catch (const std::invalid_argument& e) {
            // Only the prefix is compared, so the message may carry more detail after it.
            EXPECT_EQ(std::string(e.what()).rfind(c.message, 0), 0u) << e.what();
        }
    }
}

TEST(ControlBlocks, PwmAndSpaceVectorModulator) {
    PwmGenerator pwm;
    pwm.frequency = 1000.0;
    // At 1000 Hz the period is 1 ms; t = 0.25 ms is a quarter of the way through, and duty 0.3
    // lies above that point, so the output is 1.
    EXPECT_EQ(pwm.update(0.3, 0.25e-3), 1.0);
    EXPECT_EQ(pwm.update(0.2, 0.25e-3), 0.0);
    // At the start of a period, zero duty is off.
    EXPECT_EQ(pwm.update(0.0, 0.0), 0.0);
    // Duty above 1 is on even at the very end of the period.
    EXPECT_EQ(pwm.update(1.01, 0.9999e-3), 1.0);
    pwm.phase = 0.5;
    // Phase 0.5 moves the carrier to halfway through the period at t = 0, so duty 0.51 is on and
    // 0.49 is off.
    EXPECT_EQ(pwm.update(0.51, 0.0), 1.0);
    EXPECT_EQ(pwm.update(0.49, 0.0), 0.0);
    pwm.frequency = 0.0;
    // Zero frequency gives 0 whatever the duty.
    EXPECT_EQ(pwm.update(2.0, 1.0), 0.0);

    SpaceVectorModulator svm;
    EXPECT_EQ(svm.update(0.0, 0.0), (std::array<double, 3>{0.5, 0.5, 0.5}));
    // alpha 0.5 with beta 0 gives duties 0.875, 0.125 and 0.125, centred on 0.5, with b and c
    // equal.
    EXPECT_EQ(svm.update(0.5, 0.0), (std::array<double, 3>{0.875, 0.125, 0.125}));
    // alpha 1 puts the duties at the ends of [0, 1].
    EXPECT_EQ(svm.update(1.0, 0.0), (std::array<double, 3>{1.0, 0.0, 0.0}));
    svm.v_dc = 0.0;
    // With v_dc 0 the modulator returns 0.5 on all three phases, whatever the input.
    EXPECT_EQ(svm.update(3.0, -1.0), (std::array<double, 3>{0.5, 0.5, 0.5}));
    svm.v_dc = 1.0;
    EXPECT_TRUE(std::isnan(svm.update(kNaN, 0.0)[0]));
}

TEST(ControlBlocks, TransformsRoundTrip) {
    // A balanced set (1, −0.5, −0.5) maps to alpha 1 with no beta or zero-sequence part, so this
    // transform keeps amplitude.
    const auto abz = clarke(1.0, -0.5, -0.5);
    EXPECT_DOUBLE_EQ(abz[0], 1.0);
    EXPECT_DOUBLE_EQ(abz[1], 0.0);
    EXPECT_DOUBLE_EQ(abz[2], 0.0);
    EXPECT_EQ(inverse_clarke(1.0, 0.0, 0.0), (std::array<double, 3>{1.0, -0.5, -0.5}));
    for (const double th : {0.0, 0.7, -2.5, 3.1}) {
        // A balanced cosine set at angle th + 0.3, with phases b and c 120° behind and ahead.
        const double a = std::cos(th + 0.3), b = std::cos(th + 0.3 - kTwoPi / 3), c = std::cos(th + 0.3 + kTwoPi / 3);
        const auto ab = clarke(a, b, c);
        const auto back = inverse_clarke(ab[0], ab[1], ab[2]);
        EXPECT_NEAR(back[0], a, 1e-15);
        EXPECT_NEAR(back[1], b, 1e-15);
        EXPECT_NEAR(back[2], c, 1e-15);
        const auto dq = park(ab[0], ab[1], th);
        // Rotating by th leaves the offset 0.3, so dq = (cos 0.3, sin 0.3) for every th.
        EXPECT_NEAR(dq[0], std::cos(0.3), 1e-15);  // a balanced set at angle th + 0.3 is constant in dq
        EXPECT_NEAR(dq[1], std::sin(0.3), 1e-15);
        const auto ab2 = inverse_park(dq[0], dq[1], th);
        EXPECT_NEAR(ab2[0], ab[0], 1e-15);
        EXPECT_NEAR(ab2[1], ab[1], 1e-15);
    }
}

TEST(ControlBlocks, ChainStepsWriteEveryOutputInOrder) {
    BlockChain chain;
    chain.append(make_clarke_step(std::make_shared<ClarkeTransform>(), k(1.0), k(-0.5), k(-0.5), "al", "be", "ze"));
    chain.append(make_park_step(std::make_shared<ParkTransform>(), InputRef::channel("al"), InputRef::channel("be"),
                                k(kTwoPi / 4), "d", "q"));
    chain.append(make_inverse_park_step(std::make_shared<InverseParkTransform>(), InputRef::channel("d"),
                                        InputRef::channel("q"), k(kTwoPi / 4), "al2", "be2"));
    chain.append(make_inverse_clarke_step(std::make_shared<InverseClarkeTransform>(), InputRef::channel("al2"),
                                          InputRef::channel("be2"), k(0.0), "a", "b", "c"));
    // db is named as both the second and third output, so the later write (phase c) replaces the
    // earlier one.
    chain.append(make_svm_step(std::make_shared<SpaceVectorModulator>(), k(0.5), k(0.0), "da", "db", "db"));
    // With zero inputs the PLL free-runs at its nominal frequency for one 1e-4 step.
    chain.append(make_pll_step(std::make_shared<PLL>(), k(0.0), k(0.0), InputRef::dt(), "th", "om", "f"));
    const Eigen::VectorXd x = vec({0.0});
    chain.observe(0.0, 1e-4, x);
    EXPECT_NEAR(chain.get_channel("d"), 0.0, 1e-15);
    EXPECT_NEAR(chain.get_channel("q"), -1.0, 1e-15);
    EXPECT_NEAR(chain.get_channel("a"), 1.0, 1e-15);
    EXPECT_NEAR(chain.get_channel("b"), -0.5, 1e-15);
    EXPECT_EQ(chain.get_channel("da"), 0.875);
    EXPECT_EQ(chain.get_channel("db"), 0.125);  // two outputs of one name: the later one stays
    // One free-running step advances theta by 2π·50·1e-4 ≈ 0.0314 rad.
    EXPECT_DOUBLE_EQ(chain.get_channel("th"), kTwoPi * 50 * 1e-4);
    EXPECT_DOUBLE_EQ(chain.get_channel("f"), 50.0);
    // Six appended steps, one reset entry each.
    EXPECT_EQ(chain.resets.size(), 6u);
}

TEST(PLL, FreeRunWrapsAndResetKeepsGains) {
    PLL pll;
    int crossed_at = -1;
    double prev = 0.0;
    for (int i = 1; i <= 150; ++i) {
        // Each free-running call advances theta by about 0.0314 rad, and theta is wrapped into
        // [−π, π].
        const double th = pll.update(0.0, 0.0, 1e-4)[0];
        // A drop in theta marks the wrap past π; only the first drop is kept.
        if (th < prev && crossed_at < 0) crossed_at = i;
        prev = th;
        EXPECT_LE(std::fabs(th), 3.141592653589793);
    }
    EXPECT_NEAR(crossed_at, 100, 1);  // pi / (2pi·50·1e-4) = 100 calls, give or take rounding
    pll.Kp = 7.0;
    // reset clears theta and omega but keeps the gains and the nominal 50 Hz.
    pll.reset();
    EXPECT_EQ(pll.theta, 0.0);
    EXPECT_EQ(pll.omega, 0.0);
    EXPECT_EQ(pll.Kp, 7.0);
    EXPECT_EQ(pll.f_nominal, 50.0);
}

TEST(PLL, LocksFrom50HzOnto60Hz) {
    PLL pll;
    pll.Kp = 200.0;
    // High loop gains with a 10 µs step, so that the loop settles within the 0.5 s run.
    pll.Ki = 20000.0;
    const double dt = 1e-5;
    double f = 0.0;
    for (int i = 0; i < 50000; ++i) {  // 0.5 s
        const double phi = kTwoPi * 60.0 * i * dt + 0.4;
        // The inputs are cos and sin of a 60 Hz phase offset by 0.4 rad, and index 2 of the output
        // is the frequency estimate.
        f = pll.update(std::cos(phi), std::sin(phi), dt)[2];
    }
    EXPECT_NEAR(f, 60.0, 0.1);
    // phi is taken at step 50000, one step past the last sample fed, and the locked theta must sit
    // within 0.01 rad of it modulo 2π.
    const double phi = kTwoPi * 60.0 * 50000 * dt + 0.4;
    EXPECT_NEAR(std::remainder(pll.theta - phi, kTwoPi), 0.0, 1e-2);
}

TEST(PLL, HugeOrNonFiniteAnglesTerminate) {
    // Huge finite angles must wrap into [−π, π] and return.
    EXPECT_LE(std::fabs(wrap_angle(1e300)), 3.141592653589793);
    EXPECT_LE(std::fabs(wrap_angle(-1e18)), 3.141592653589793);
    // Infinite and NaN angles come back as NaN.
    EXPECT_TRUE(std::isnan(wrap_angle(std::numeric_limits<double>::infinity())));
    EXPECT_TRUE(std::isnan(wrap_angle(kNaN)));
    // ±π are kept exactly rather than being mapped onto each other.
    EXPECT_EQ(wrap_angle(3.141592653589793), 3.141592653589793);
    EXPECT_EQ(wrap_angle(-3.141592653589793), -3.141592653589793);
    PLL pll;
    pll.f_nominal = 1e300;
    // A 1e300 Hz nominal frequency over a 1 s step still yields a wrapped angle.
    const auto out = pll.update(1.0, 0.0, 1.0);
    EXPECT_LE(std::fabs(out[0]), 3.141592653589793);
    PLL nan_in;
    // A NaN input reaches theta.
    EXPECT_TRUE(std::isnan(nan_in.update(kNaN, 0.0, 1e-4)[0]));
}

}  // namespace
