// Smooth semiconductors, the nonlinear capacitor and the MNA-native machine: their adders, their device
// histories and runs with known answers.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include <Eigen/Core>
#include <Eigen/SparseCore>

#include "circuit/builder.hpp"
#include "circuit/models.hpp"
#include "numerics/cache.hpp"
#include "numerics/dc.hpp"
#include "numerics/refresh.hpp"
#include "solvers/history.hpp"
#include "solvers/history_semiconductors.hpp"
#include "solvers/snapshot.hpp"
#include "solvers/transient.hpp"

#include "circuits.hpp"
#include "test_util.hpp"

using builder::CircuitBuilder;
using Eigen::VectorXd;
using SpMat = Eigen::SparseMatrix<double>;
using pwl::StoredKind;
using solver::SimulationOptions;
using solver::SimulationResult;
using solver::SolverSnapshot;
using test_util::message_of;
using topology::BranchKind;
using topology::SwitchStateMask;

using circuits::all_off;
using circuits::window;

namespace {

// NaN and infinity, the two non-finite values the refusal test below feeds into every listed
// argument.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Nodes, branches and names before and after a refused call.
struct Shape {
    // Counts read from the graph when the Shape is made; operator== compares only these two
    // counts.
    std::size_t nodes, branches;
    explicit Shape(const CircuitBuilder& b) : nodes(b.graph().num_nodes()), branches(b.graph().num_branches()) {}
    bool operator==(const Shape& o) const { return nodes == o.nodes && branches == o.branches; }
};

// One run over the builder's circuit with its own cache; refresh given for circuits with caller-stamped
// devices.
struct Runner {
    // Held by reference, so the builder must outlive the runner; every run reads the builder's
    // current graph and pool.
    CircuitBuilder& b;
    // One cache per runner, reused by every call to run, so several windows over the same circuit
    // share it.
    pwl::PwlStateSpaceCache cache;
    solver::SwitchScheduleFn sched;
    solver::NonlinearRefreshFn refresh;
    // The schedule comes from all_off for this builder, and the cache is built for the step dt.
    // Each test passes that same dt to every window it runs through this runner.
    Runner(CircuitBuilder& builder, double dt, bool with_refresh)
        : b(builder), cache(builder.graph(), builder.pool()), sched(all_off(builder)) {
        cache.build_lazy(dt);
        // Without with_refresh the refresh stays an empty function. The tail and half-bridge
        // circuits ask for the combined refresh; the Lauritzen, capacitor and machine circuits do
        // not.
        if (with_refresh) refresh = pwl::make_combined_diode_mosfet_refresh();
    }
    // initial and resume are optional. A resumed run passes nullptr for initial and takes its
    // start from the snapshot.
    SimulationResult run(const SimulationOptions& o, const VectorXd* initial = nullptr,
                         const SolverSnapshot* resume = nullptr) {
        return solver::run_transient(cache, b.graph(), b.pool(), o, sched, {}, false, refresh, {}, initial, {},
                                     resume);
    }
};

// Reads one entry of one sample; a negative index gives 0 instead of indexing the row.
double at(const SimulationResult& r, std::uint64_t sample, std::int32_t index) {
    return index < 0 ? 0.0 : r.states.row(sample)[index];
}

// The tail of a run resumed from the snapshot of its first part equals the uninterrupted run.
void expect_resume_matches(Runner& runner, double t_mid, double t_end, double dt, const VectorXd* initial) {
    // The reference: one run straight through to t_end from the same start.
    const SimulationResult whole = runner.run(window(t_end, dt), initial);
    // Reuses the same runner and cache. The snapshot that ends this part carries x, t and the
    // device histories the resumed part restarts from.
    const SimulationResult first = runner.run(window(t_mid, dt), initial);
    SimulationOptions rest = window(t_end, dt);
    // The resumed window starts at the snapshot's own time rather than at t_mid, so it lines up
    // with the step the first part actually stopped on.
    rest.t_start = first.final_snapshot.t;
    // nullptr for initial: the snapshot alone gives the starting state and the histories.
    const SimulationResult second = runner.run(rest, nullptr, &first.final_snapshot);
    const std::uint64_t n = second.states.num_samples;
    // Guards against a near-empty tail, for which the loop below would check almost nothing.
    ASSERT_GT(n, 2u);
    // Both runs end on the same step grid, so the resumed samples are the last n of the whole run.
    // For example, if whole holds 1401 samples and second holds 501, second's sample 0 is compared
    // with whole's sample 900.
    const std::uint64_t offset = whole.states.num_samples - n;
    const auto size = static_cast<std::size_t>(whole.states.state_size);
    // Relative tolerance of 1e-9 with a floor of 1 in the scale, so entries near zero are held to
    // 1e-9 absolute.
    for (std::uint64_t s = 0; s < n; ++s)
        for (std::size_t k = 0; k < size; ++k)
            ASSERT_NEAR(second.states.row(s)[k], whole.states.row(offset + s)[k],
                        1e-9 * (1.0 + std::fabs(whole.states.row(offset + s)[k])))
                << "sample " << s << " entry " << k;
}

}  // namespace

// ================================================================ adders

TEST(SemiconductorAdders, MosfetLevel1WithAndWithoutBodyDiode) {
    CircuitBuilder b;
    // Only K = 2 and V_T = 3 are given; lambda_, kappa and the body diode come from the adder's
    // defaults, which are checked below.
    b.add_mosfet_level1("M1", "d", "s", "g", 2.0, 3.0);
    // The body diode is a second branch, named by adding "_body" to the device name.
    const std::int32_t m = b.branch_id_of("M1"), body = b.branch_id_of("M1_body");
    // The channel is a Nonlinear branch from drain to source.
    EXPECT_EQ(b.graph().branch(m).kind, BranchKind::Nonlinear);
    EXPECT_EQ(b.graph().branch(m).node_a, b.node_id_of("d"));
    EXPECT_EQ(b.graph().branch(m).node_b, b.node_id_of("s"));
    // The body diode is a Switch branch that starts at the source, the reverse of the channel's
    // orientation, and it is the only switch the device adds.
    EXPECT_EQ(b.graph().branch(body).kind, BranchKind::Switch);
    EXPECT_EQ(b.graph().branch(body).node_a, b.node_id_of("s"));
    EXPECT_EQ(b.graph().num_switches(), 1u);  // the body diode only
    // The gate is neither of the branch's two nodes; the pool records it under the channel's
    // branch id.
    EXPECT_EQ(b.pool().mosfet_level1_gate_node(m), b.node_id_of("g"));
    const auto& p = b.pool().mosfet_level1_params(m);
    EXPECT_EQ(p.lambda_, 0.02);
    EXPECT_EQ(p.kappa, 15.0);
    // The diode parameters are keyed by the body branch's id, and that id is the pool's only diode
    // branch.
    const auto& d = b.pool().diode_params(body);
    EXPECT_EQ(d.g_on, 1000.0);
    EXPECT_EQ(d.g_off, 1e-9);
    EXPECT_EQ(d.V_th, 0.5);
    EXPECT_EQ(b.pool().diode_branches, std::vector<std::int32_t>{body});

    // The trailing false leaves out the body diode: three branches in all (M1, M1_body, Q2) and no
    // Q2_body name.
    b.add_mosfet_level1("Q2", "d", "s", "g", 1.0, 2.0, 0.0, 10.0, false);
    EXPECT_EQ(b.graph().num_branches(), 3u);
    EXPECT_THROW(b.branch_id_of("Q2_body"), std::out_of_range);
}

TEST(SemiconductorAdders, IgbtLevel1ChecksAndTail) {
    // Each case breaks one rule and keeps the other values valid: R_CE_sat 0.05, v_knee 0.01, and
    // the tail values either both zero or both set.
    struct Case {
        double tau_tail, k_tail, R_CE_sat, v_knee;
        const char* fragment;
    };
    // tau_tail and k_tail form a pair. Both zero means no tail and both nonzero means a tail; one
    // alone is refused, and k_tail = 1 lies outside its half-open range.
    const Case cases[] = {
        {0, 0, 0.0, 0.01, "R_CE_sat must be > 0 (got 0)"},
        {-1e-6, 0, 0.05, 0.01, "tau_tail must be >= 0"},
        {1e-6, 1.0, 0.05, 0.01, "k_tail must be in [0, 1) (got 1)"},
        {1e-6, 0.0, 0.05, 0.01, "tau_tail and k_tail must be set together (got tau_tail=1e-06, k_tail=0)"},
        {0.0, 0.2, 0.05, 0.01, "must be set together"},
        {0, 0, 0.05, 0.0, "v_knee must be > 0 (got 0)"},
    };
    for (const Case& c : cases) {
        CircuitBuilder b;
        const std::string msg = message_of<std::invalid_argument>([&] {
            b.add_igbt_level1("Q1", "c", "e", "g", 1.5, c.R_CE_sat, 5.0, 10.0, c.v_knee, true, c.tau_tail, c.k_tail);
        });
        // The message starts with the adder and the quoted device name, then names the broken
        // rule. The builder still has no nodes, so the checks ran before anything was created.
        EXPECT_EQ(msg.rfind("add_igbt_level1(\"Q1\"): ", 0), 0u) << msg;
        EXPECT_NE(msg.find(c.fragment), std::string::npos) << msg;
        EXPECT_EQ(b.graph().num_nodes(), 0u);
    }
    CircuitBuilder b;
    // All defaults: the device has no tail, and since no "_fwd" branch exists, the default leaves
    // out the free-wheeling diode.
    b.add_igbt_level1("Q1", "c", "e", "g");
    // The same valid values as in the cases, with the diode asked for and a tail of tau 1 µs and k
    // 0.2.
    b.add_igbt_level1("Q2", "c", "e", "g", 1.5, 0.05, 5.0, 10.0, 0.01, true, 1e-6, 0.2);
    const std::int32_t q1 = b.branch_id_of("Q1"), q2 = b.branch_id_of("Q2");
    EXPECT_FALSE(b.pool().igbt_has_tail(q1));
    EXPECT_TRUE(b.pool().igbt_has_tail(q2));
    // Both devices are listed in the order they were added, whether or not they have a tail.
    EXPECT_EQ(b.pool().igbt_level1_branches, (std::vector<std::int32_t>{q1, q2}));
    EXPECT_THROW(b.branch_id_of("Q1_fwd"), std::out_of_range);
    const std::int32_t fwd = b.branch_id_of("Q2_fwd");
    // The diode branch starts at the emitter, the reverse of the collector-to-emitter device.
    EXPECT_EQ(b.graph().branch(fwd).node_a, b.node_id_of("e"));
    EXPECT_EQ(b.pool().igbt_level1_gate_node(q2), b.node_id_of("g"));
}

// Five refusals from model range checks, each made after a resistor already exists, so the final
// Shape comparison shows that no node or branch was added.
TEST(SemiconductorAdders, ModelChecksLeaveTheBuilderUnchanged) {
    CircuitBuilder b;
    b.add_resistor("R0", "x", "gnd", 1.0);
    const Shape before(b);
    // A negative BV is refused, and the exact message tells the user to give the magnitude
    // instead.
    EXPECT_EQ(message_of<std::invalid_argument>([&] { b.add_shockley_diode("Z1", "a", "k", 1e-12, 1, 0.025852, 0, -5.1); }),
              "ShockleyDiode: BV is a magnitude, so it must be >= 0 (0 disables breakdown). Give 5.1 for a 5.1 V "
              "Zener, not -5.1");
    EXPECT_NE(message_of<std::invalid_argument>([&] {
                  // T_M equal to tau (both 1e-7) is refused, because T_M must be strictly smaller.
                  b.add_lauritzen_diode("D1", "a", "k", 1e-12, 1, 0.025852, 1e-7, 1e-7);
              }).find("LauritzenDiode: T_M must be smaller than tau."),
              std::string::npos);
    // m = 1 lies outside [0, 1); the model's own message follows the adder's prefix.
    const std::string cap = message_of<std::invalid_argument>([&] { b.add_nonlinear_capacitor("C1", "a", "k", 1e-9, 25, 1.0); });
    EXPECT_EQ(cap.rfind("add_nonlinear_capacitor(\"C1\"): NonlinearCapacitor: m must be in [0, 1)", 0), 0u) << cap;
    EXPECT_EQ(message_of<std::invalid_argument>([&] {
                  // 2.5 pole pairs is refused: the value is passed as a double but must be a
                  // positive integer.
                  b.add_pmsm_mna("PM", "a", "b", "c", "n", "w", "th", 0.1, 1e-3, 1e-3, 0.1, 2.5, 1e-3);
              }),
              "PmsmMna: pole_pairs must be a positive integer");
    EXPECT_EQ(message_of<std::invalid_argument>([&] {
                  // J = 0 is refused by the adder, and the message starts with the adder's prefix.
                  b.add_pmsm_mna("PM", "a", "b", "c", "n", "w", "th", 0.1, 1e-3, 1e-3, 0.1, 2, 0.0);
              }).rfind("add_pmsm_mna(\"PM\"): J must be > 0 (got 0)", 0),
              0u);
    EXPECT_TRUE(Shape(b) == before);
}

// Every value of every adder: a NaN or an infinity is refused, naming the device and the argument, before
// anything exists.
TEST(SemiconductorAdders, NonFiniteValuesAreRefusedByName) {
    using Adder = std::function<void(CircuitBuilder&, double)>;
    struct Case {
        const char* device;
        const char* arg;
        Adder add;
    };
    // Each entry names the adder and the argument its lambda feeds the bad value into; every other
    // argument is valid.
    const std::vector<Case> cases = {
        {"add_mosfet_level1", "K", [](CircuitBuilder& b, double v) { b.add_mosfet_level1("X", "d", "s", "g", v, 2); }},
        {"add_mosfet_level1", "V_T", [](CircuitBuilder& b, double v) { b.add_mosfet_level1("X", "d", "s", "g", 1, v); }},
        {"add_mosfet_level1", "lambda_",
         [](CircuitBuilder& b, double v) { b.add_mosfet_level1("X", "d", "s", "g", 1, 2, v); }},
        {"add_mosfet_level1", "kappa",
         [](CircuitBuilder& b, double v) { b.add_mosfet_level1("X", "d", "s", "g", 1, 2, 0.02, v); }},
        {"add_igbt_level1", "V_CE_sat", [](CircuitBuilder& b, double v) { b.add_igbt_level1("X", "c", "e", "g", v); }},
        {"add_igbt_level1", "V_T",
         [](CircuitBuilder& b, double v) { b.add_igbt_level1("X", "c", "e", "g", 1.5, 0.05, v); }},
        {"add_igbt_level1", "kappa",
         [](CircuitBuilder& b, double v) { b.add_igbt_level1("X", "c", "e", "g", 1.5, 0.05, 5, v); }},
        {"add_shockley_diode", "G_min",
         [](CircuitBuilder& b, double v) { b.add_shockley_diode("X", "a", "k", 1e-12, 1, 0.025852, std::fabs(v)); }},
        {"add_shockley_diode", "BV",
         [](CircuitBuilder& b, double v) { b.add_shockley_diode("X", "a", "k", 1e-12, 1, 0.025852, 0, std::fabs(v)); }},
        {"add_lauritzen_diode", "G_min",
         [](CircuitBuilder& b, double v) {
             // The ninth argument is G_min. std::fabs keeps NaN as NaN and infinity as positive
             // infinity.
             b.add_lauritzen_diode("X", "a", "k", 1e-12, 1, 0.025852, 1e-7, 1e-8, std::fabs(v));
         }},
        {"add_nonlinear_capacitor", "m",
         [](CircuitBuilder& b, double v) { b.add_nonlinear_capacitor("X", "a", "k", 1e-9, 25, v); }},
        {"add_pmsm_mna", "T_load",
         [](CircuitBuilder& b, double v) {
             // T_load follows J and the friction B, which is 0 here.
             b.add_pmsm_mna("X", "a", "b", "c", "n", "w", "th", 0.1, 1e-3, 1e-3, 0.1, 2, 1e-3, 0, v);
         }},
        {"add_pmsm_mna", "omega0",
         [](CircuitBuilder& b, double v) {
             // omega0 is the fourth value after J; theta0, in the next case, is the fifth.
             b.add_pmsm_mna("X", "a", "b", "c", "n", "w", "th", 0.1, 1e-3, 1e-3, 0.1, 2, 1e-3, 0, 0, 0, v);
         }},
        {"add_pmsm_mna", "theta0",
         [](CircuitBuilder& b, double v) {
             b.add_pmsm_mna("X", "a", "b", "c", "n", "w", "th", 0.1, 1e-3, 1e-3, 0.1, 2, 1e-3, 0, 0, 0, 0, v);
         }},
        {"add_pmsm_mna", "R_s",
         [](CircuitBuilder& b, double v) {
             // R_s is the first machine parameter, right after the device name and the six node
             // names.
             b.add_pmsm_mna("X", "a", "b", "c", "n", "w", "th", std::fabs(v), 1e-3, 1e-3, 0.1, 2, 1e-3);
         }},
    };
    for (const Case& c : cases)
        for (double bad : {kNaN, kInf}) {
            // A fresh builder for each value, so the node count below shows that the refusal left
            // nothing behind.
            CircuitBuilder b;
            const std::string msg = message_of<std::invalid_argument>([&] { c.add(b, bad); });
            // Either the finiteness check or the model's own range check, whichever sees the value first.
            const bool finite_msg =
                msg.find(std::string(c.device) + "(\"X\"): " + c.arg + " must be finite") != std::string::npos;
            // Whichever check speaks first, the message has to name the argument.
            EXPECT_TRUE(finite_msg || msg.find(std::string(c.arg) + " must") != std::string::npos) << msg;
            // For NaN the finiteness message itself is required, except for add_pmsm_mna, where
            // either message passes.
            if (std::isnan(bad) && std::string(c.device) != "add_pmsm_mna") EXPECT_TRUE(finite_msg) << msg;
            EXPECT_EQ(b.graph().num_nodes(), 0u) << msg;
        }
}

// A branch name the device would create that is already taken is found before any node or branch exists.
TEST(SemiconductorAdders, TakenSuffixNamesAreRefusedFirst) {
    using Adder = std::function<void(CircuitBuilder&)>;
    // Each pair holds a name the device would create and an adder that creates it; the diodes and
    // the capacitor use the device name itself.
    const std::vector<std::pair<const char*, Adder>> cases = {
        {"X_body", [](CircuitBuilder& b) { b.add_mosfet_level1("X", "d", "s", "g", 1, 2); }},
        {"X_fwd", [](CircuitBuilder& b) { b.add_igbt_level1("X", "d", "s", "g", 1.5, 0.05, 5, 10, 0.01, true); }},
        {"X", [](CircuitBuilder& b) { b.add_shockley_diode("X", "d", "s"); }},
        {"X", [](CircuitBuilder& b) { b.add_lauritzen_diode("X", "d", "s"); }},
        {"X", [](CircuitBuilder& b) { b.add_nonlinear_capacitor("X", "d", "s", 1e-9, 25); }},
    };
    // Makes a machine adder with friction B. Friction 0.01 creates an "X_B" branch and 0 does not,
    // as the last check below shows.
    auto pmsm = [](double B) {
        return [B](CircuitBuilder& b) {
            b.add_pmsm_mna("X", "a", "b", "c", "n", "w", "th", 0.1, 1e-3, 1e-3, 0.1, 2, 1e-3, B);
        };
    };
    std::vector<std::pair<const char*, Adder>> all = cases;
    // The machine creates a named branch for each phase and for its J and theta capacitors.
    for (const char* suffix : {"X_a", "X_b", "X_c", "X_J", "X_theta"}) all.emplace_back(suffix, pmsm(0.0));
    all.emplace_back("X_B", pmsm(0.01));
    for (const auto& [taken, add] : all) {
        CircuitBuilder b;
        // The taken name belongs to a resistor, so Shape counts its nodes and branch before the
        // refused call.
        b.add_resistor(taken, "p", "gnd", 1.0);
        const Shape before(b);
        const std::string msg = message_of<std::invalid_argument>([&] { add(b); });
        EXPECT_NE(msg.find(std::string("component name \"") + taken + "\" is already used"), std::string::npos)
            << msg;
        EXPECT_TRUE(Shape(b) == before) << taken;
    }
    // Without friction the "_B" name is not created, so it may be in use.
    CircuitBuilder b;
    b.add_resistor("X_B", "p", "gnd", 1.0);
    EXPECT_NO_THROW(pmsm(0.0)(b));
}

// Each adder is tried while a PoolUseGuard on the pool is alive.
TEST(SemiconductorAdders, RefusedWhileARunHoldsTheCircuit) {
    using Adder = std::function<void(CircuitBuilder&)>;
    const std::vector<std::pair<const char*, Adder>> cases = {
        {"add_mosfet_level1", [](CircuitBuilder& b) { b.add_mosfet_level1("X", "d", "s", "g", 1, 2); }},
        {"add_igbt_level1", [](CircuitBuilder& b) { b.add_igbt_level1("X", "d", "s", "g"); }},
        {"add_shockley_diode", [](CircuitBuilder& b) { b.add_shockley_diode("X", "d", "s"); }},
        {"add_lauritzen_diode", [](CircuitBuilder& b) { b.add_lauritzen_diode("X", "d", "s"); }},
        {"add_nonlinear_capacitor", [](CircuitBuilder& b) { b.add_nonlinear_capacitor("X", "d", "s", 1e-9, 25); }},
        {"add_pmsm_mna",
         [](CircuitBuilder& b) {
             b.add_pmsm_mna("X", "a", "b", "c", "n", "w", "th", 0.1, 1e-3, 1e-3, 0.1, 2, 1e-3);
         }},
    };
    for (const auto& [op, add] : cases) {
        CircuitBuilder b;
        // The guard lasts for one pass of the loop. The refusal is a runtime_error, not
        // invalid_argument, and it begins with the adder's name.
        const pwl::PoolUseGuard hold(b.pool());
        const std::string msg = message_of<std::runtime_error>([&] { add(b); });
        EXPECT_EQ(msg.rfind(std::string(op) + ": the circuit is in use", 0), 0u) << msg;
        EXPECT_EQ(b.graph().num_nodes(), 0u);
    }
}

TEST(SemiconductorAdders, PmsmBranchesNodesAndInitialValues) {
    CircuitBuilder b;
    // By position after J: B = 0, T_load 0.5, then 0, omega0 100 and theta0 0.5. Three phase
    // branches plus the J and theta capacitors make 5 branches.
    b.add_pmsm_mna("PM", "a", "b", "c", "n", "w", "th", 0.1, 1e-3, 2e-3, 0.1, 4.0, 1e-3, 0.0, 0.5, 0.0, 100.0, 0.5);
    EXPECT_EQ(b.graph().num_branches(), 5u);
    // The three phases count as inductors; later tests read their currents through
    // branch_var_id_for_inductor.
    EXPECT_EQ(b.pool().num_inductors, 3u);
    // The neutral is the first node the adder creates, so in an empty builder it gets id 0.
    EXPECT_EQ(b.node_id_of("n"), 0);  // the neutral first
    for (const char* nm : {"PM_a", "PM_b", "PM_c"}) {
        const auto& br = b.graph().branch(b.branch_id_of(nm));
        EXPECT_EQ(br.kind, BranchKind::Nonlinear);
        EXPECT_EQ(br.node_b, b.node_id_of("n"));
        // Each phase is a Nonlinear branch from its terminal to the neutral, stored under the
        // machine's own kind.
        EXPECT_EQ(b.pool().kind_of(br.id), StoredKind::PmsmMna);
    }
    ASSERT_EQ(b.pool().pmsm_mna_machines.size(), 1u);
    const auto& m = b.pool().pmsm_mna_machines[0];
    EXPECT_EQ(m.omega_node, b.node_id_of("w"));
    EXPECT_EQ(m.theta_node, b.node_id_of("th"));
    EXPECT_EQ(m.params.T_load, 0.5);
    // The speed node's capacitor has C = J and the angle node's has C = 1, so a current i into the
    // angle node gives dθ/dt = i.
    EXPECT_EQ(b.pool().capacitor_params(b.branch_id_of("PM_J")).C, 1e-3);
    EXPECT_EQ(b.pool().capacitor_params(b.branch_id_of("PM_theta")).C, 1.0);
    // initial_state() writes omega0 and theta0 onto the mechanical nodes; a run started from this
    // x0 begins at that speed and angle.
    const VectorXd x0 = b.initial_state();
    EXPECT_EQ(x0[b.node_id_of("w")], 100.0);
    EXPECT_EQ(x0[b.node_id_of("th")], 0.5);

    CircuitBuilder f;
    // Friction 0.01 adds a sixth branch, a resistor PM_B whose conductance equals B.
    f.add_pmsm_mna("PM", "a", "b", "c", "gnd", "w", "th", 0.1, 1e-3, 1e-3, 0.1, 2, 1e-3, 0.01);
    EXPECT_EQ(f.graph().num_branches(), 6u);
    EXPECT_EQ(f.pool().resistor_params(f.branch_id_of("PM_B")).G, 0.01);

    // The mechanical nodes must be nodes of their own.
    for (auto [w, th] : {std::pair{"gnd", "th"}, std::pair{"w", "0"}, std::pair{"w", "w"}, std::pair{"a", "th"},
                         std::pair{"w", "n"}}) {
        // Refused pairs: ground or "0" as a mechanical node, both on one node, or one on a phase
        // node or the neutral. Each failed call adds no node.
        CircuitBuilder g;
        EXPECT_THROW(g.add_pmsm_mna("PM", "a", "b", "c", "n", w, th, 0.1, 1e-3, 1e-3, 0.1, 2, 1e-3),
                     std::invalid_argument)
            << w << " " << th;
        EXPECT_EQ(g.graph().num_nodes(), 0u);
    }
}

// ================================================================ level-1 MOSFET law

TEST(MosfetLevel1Law, ShichmanHodgesAwayFromTheBlendsAndTheSignOfVds) {
    // K = 2, V_T = 3, lambda_ = 0.02 and kappa = 15; drain_current takes the overdrive v_ov
    // directly.
    const pwl::MosfetLevel1Params p{2.0, 3.0, 0.02, 15.0};
    auto drain = [&](double vov, double vds) {
        // Only the value part .v of the result is checked.
        return models::MosfetLevel1::drain_current(models::Dual3(vov), models::Dual3(vds), p).v;
    };
    // Deep triode (v_ov - v_ds >> 1/kappa) and deep saturation (v_ds - v_ov >> 1/kappa), relative 1e-9.
    for (auto [vov, vds] : {std::pair{5.0, 0.5}, std::pair{8.0, 2.0}, std::pair{3.0, 1.5}}) {
        // Triode: v_ov 5 and v_ds 0.5 give 2*(5 - 0.25)*1.01 = 9.595. Each pair has v_ov at least
        // 1.5 V above v_ds, far beyond 1/kappa ≈ 0.067.
        const double sh = p.K * (2 * vov * vds - vds * vds) * (1 + p.lambda_ * vds);
        EXPECT_NEAR(drain(vov, vds), sh, 1e-9 * sh) << vov << " " << vds;
    }
    for (auto [vov, vds] : {std::pair{2.0, 4.5}, std::pair{2.0, 10.0}, std::pair{3.0, 6.0}}) {
        // Saturation: v_ov 2 and v_ds 4.5 give 2*4*1.09 = 8.72. Each pair has v_ds at least 2.5 V
        // above v_ov.
        const double sh = p.K * vov * vov * (1 + p.lambda_ * vds);
        EXPECT_NEAR(drain(vov, vds), sh, 1e-9 * sh) << vov << " " << vds;
    }
    // The blend near threshold used to give a negative current (v_ov = 0.01, v_ds = 0.16) and a jump at v_ds = 0.
    EXPECT_GT(drain(0.01, 0.16), 0.0);
    // v_ov runs from -0.5 to about 0.5 on both sides of threshold. The current is exactly zero at
    // v_ds = 0 and positive for every v_ds above it, even below threshold.
    for (double vov = -0.5; vov <= 0.5; vov += 0.01) {
        EXPECT_EQ(drain(vov, 0.0), 0.0) << vov;
        for (double vds = 0.005; vds <= 1.0; vds += 0.005) ASSERT_GT(drain(vov, vds), 0.0) << vov << " " << vds;
    }
    // The symmetric device is continuous through v_DS = 0.
    auto dev = [&](double vd) {
        // The whole device with the source at 0 and the gate at 3.05, i.e. 0.05 V of overdrive,
        // while the drain crosses 0.
        return models::MosfetLevel1::current(models::Dual3(vd), models::Dual3(0.0), models::Dual3(3.05), p).v;
    };
    // Odd about v_DS = 0 to within 1e-15, and under 1 nA at ±1 nV, so there is no step at the sign
    // change.
    EXPECT_NEAR(dev(1e-9), -dev(-1e-9), 1e-15);
    EXPECT_LT(std::fabs(dev(1e-9)), 1e-9);
}

// ================================================================ histories

namespace {

// 5 V pulse source through 10 Ω into a Lauritzen diode.
struct RecoveryCircuit {
    CircuitBuilder b;
    double tau;
    // T_M is tau/10, which keeps T_M < tau. The tests treat the drive as forward until t_reverse
    // and reverse after it.
    RecoveryCircuit(double tau_, double t_reverse) : tau(tau_) {
        b.add_pulse_voltage_source("VS", "in", "gnd", -5.0, 5.0, 0.0, t_reverse);
        b.add_resistor("R1", "in", "a", 10.0);
        b.add_lauritzen_diode("D1", "a", "gnd", 1e-12, 1.0, 0.025852, tau, tau / 10.0);
    }
};

}  // namespace

// Drives the history without a solver: each step sets the node voltage, reads the current through
// refresh and advances the charge with update.
TEST(LauritzenHistory, DiscreteChargeBalanceUnderAPrescribedVoltage) {
    CircuitBuilder b;
    // G_min of 1e-9 S is given explicitly, so the test can remove its share of the current.
    b.add_lauritzen_diode("D1", "a", "gnd", 1e-12, 1.0, 0.025852, 1e-6, 1e-7, 1e-9);
    solver::LauritzenDiodeHistory hist(b.graph(), b.pool());
    ASSERT_EQ(hist.size(), 1u);
    const double h = 2e-8;
    const double tau = 1e-6;
    // A one-entry state: node a at index 0.
    VectorXd x(1);
    x[0] = 0.0;
    // The starting charge is read from the record after init_from_state at 0 V rather than assumed
    // to be zero.
    hist.init_from_state(x);
    Eigen::SparseMatrix<double> J(1, 1);
    VectorXd F(1);
    double lhs = 0.0, recombined = 0.0;
    double i_prev = 0.0, q_prev = hist.records()[0].q;
    const double q0 = q_prev;
    // 400 steps of 20 ns cover 8 µs: a 1 µs ramp to 0.7 V, a hold until 4 µs, then -3 V.
    for (int k = 1; k <= 400; ++k) {
        const double t = k * h;
        x[0] = t < 4e-6 ? 0.7 * std::min(1.0, t / 1e-6) : -3.0;  // forward, then hard reverse
        // Cleared before each refresh, so F holds only this step's values.
        J.setZero();
        F.setZero();
        hist.refresh(x, J, F, h, solver::kModeTrapezoidal);
        // The test treats F[0] as the device current at x; taking off G_min*x leaves the part that
        // the charge balance covers.
        const double i = F[0] - 1e-9 * x[0];  // the junction part of the current
        // update is called after refresh with the same x, h and mode, which moves the record to
        // this step's charge.
        hist.update(x, h, solver::kModeTrapezoidal);
        const double q = hist.records()[0].q;
        // Both integrals use the trapezoid rule over the same steps as the companion, so the
        // balance closes to rounding.
        lhs += 0.5 * h * (i + i_prev);
        recombined += 0.5 * h * (q + q_prev) / tau;
        i_prev = i;
        q_prev = q;
    }
    // ∫i dt = Δq + ∫q/tau dt, exactly for the trapezoidal companion.
    EXPECT_NEAR(lhs, q_prev - q0 + recombined, 1e-12 * std::fabs(lhs) + 1e-20);
    // The charge must actually move, or the balance above would hold trivially.
    EXPECT_GT(std::fabs(q_prev - q0), 0.0);
}

// Two lifetimes, each stepped at tau/200 and reversed after 20 tau, so the forward charge has
// settled before reversal.
TEST(LauritzenHistory, StoredChargeAndReverseRecoveryGrowWithTau) {
    std::vector<double> recovered;
    for (double tau : {1e-7, 4e-7}) {
        const double dt = tau / 200.0, t_rev = 20.0 * tau;
        RecoveryCircuit c(tau, t_rev);
        Runner r(c.b, dt, false);
        // Forward steady state: the stored charge is tau * I_F.
        const SimulationResult fwd = r.run(window(0.9 * t_rev, dt));
        const auto& snap = fwd.final_snapshot;
        ASSERT_EQ(snap.lauritzen_history.size(), 2u);
        const std::int32_t a = c.b.node_id_of("a"), in = c.b.node_id_of("in");
        // Forward current from the 10 Ω drop: with roughly 0.7 V across the diode, (5 - 0.7)/10 ≈
        // 0.43 A, which is above 0.4.
        const double I_F = (snap.x[in] - snap.x[a]) / 10.0;
        EXPECT_GT(I_F, 0.4);
        // 1e-12 times v_a is taken off I_F before the result is compared with the stored charge.
        EXPECT_NEAR(snap.lauritzen_history[0], tau * (I_F - 1e-12 * snap.x[a]), 1e-6 * tau * I_F);
        EXPECT_NEAR(snap.lauritzen_history[1], 0.0, 1e-6 * I_F);

        // A second run from the start on the same cache, this time through the reversal and 5 tau
        // beyond it.
        const SimulationResult all = r.run(window(t_rev + 5.0 * tau, dt));
        double qrr = 0.0, peak = 0.0;
        // Only samples after t_rev count, and only negative current adds to Qrr, integrated as
        // -i*dt per sample.
        for (std::uint64_t s = 1; s < all.states.num_samples; ++s) {
            if (all.times[s] <= t_rev) continue;
            const double i = (at(all, s, in) - at(all, s, a)) / 10.0;
            peak = std::min(peak, i);
            if (i < 0) qrr -= i * dt;
        }
        EXPECT_LT(peak, -0.3);  // a static diode would show 1e-12 A here
        recovered.push_back(qrr);
    }
    // Four times the lifetime must give more than twice the recovered charge.
    EXPECT_GT(recovered[1], 2.0 * recovered[0]);
}

TEST(LauritzenHistory, StaticCacheIsRefused) {
    // The stored charge is a dynamic state: a series of static solves would drop it.
    RecoveryCircuit c(1e-7, 1.0);
    pwl::PwlStateSpaceCache cache(c.b.graph(), c.b.pool());
    // build_lazy(0.0) makes the static cache, which run_transient must refuse for a circuit
    // holding Lauritzen charge.
    cache.build_lazy(0.0);
    const auto sched = all_off(c.b);
    EXPECT_THROW(solver::run_transient(cache, c.b.graph(), c.b.pool(), window(3e-9, 1e-9), sched, {}, false, {}, {},
                                       nullptr, {}, nullptr),
                 std::invalid_argument);
}

TEST(LauritzenHistory, ResumeEqualsTheUninterruptedRun) {
    // Reverses at 1 µs and is split at 0.9 µs, so the snapshot carries the forward stored charge
    // into the second part.
    RecoveryCircuit c(1e-7, 1e-6);
    Runner r(c.b, 1e-9, false);
    expect_resume_matches(r, 0.9e-6, 1.4e-6, 1e-9, nullptr);
}

namespace {

// 100 V through 10 Ω into an IGBT with a tail; a 15 V gate pulse from 0 to t_off.
struct TailCircuit {
    CircuitBuilder b;
    // tau and k are shared with the tests as the expected charge and decay constants.
    static constexpr double tau = 1e-6, k = 0.2, R = 10.0, V = 100.0;
    explicit TailCircuit(double t_off) {
        b.add_voltage_source("V1", "in", "gnd", V);
        b.add_resistor("R1", "in", "c", R);
        // V_CE_sat 1.5, R_CE_sat 0.05, V_T 5, kappa 10, v_knee 0.01, no free-wheeling diode, then
        // the tail.
        b.add_igbt_level1("Q1", "c", "gnd", "g", 1.5, 0.05, 5.0, 10.0, 0.01, false, tau, k);
        // The tests take the gate as 15 V from 0 to t_off and 0 V after it.
        b.add_pulse_voltage_source("VG", "g", "gnd", 0.0, 15.0, 0.0, t_off);
    }
};

}  // namespace

TEST(IgbtTailHistory, SteadyChargeThenExponentialTail) {
    const double t_off = 20e-6, dt = 1e-8;
    TailCircuit c(t_off);
    Runner r(c.b, dt, true);
    const std::int32_t cn = c.b.node_id_of("c");
    // Steady on-state: Q = k*tau*i_on and the tail adds no current.
    const SimulationResult on = r.run(window(t_off - dt, dt));
    // Two stored values for the single tailed IGBT; index 0 is the charge.
    ASSERT_EQ(on.final_snapshot.igbt_tail_history.size(), 2u);
    // A fresh history built only for its record, which tail_current reads together with the
    // snapshot's state.
    solver::IgbtTailHistory hist(c.b.graph(), c.b.pool());
    const double i_on = solver::IgbtTailHistory::tail_current(hist.records()[0], on.final_snapshot.x);
    // About (100 - 1.5)/(10 + 0.05) ≈ 9.8 A.
    EXPECT_GT(i_on, 9.0);
    // Q = 0.2 * 1 µs * 9.8 A ≈ 1.96 µC; the tolerance works out to about 1e-15 C.
    EXPECT_NEAR(on.final_snapshot.igbt_tail_history[0], TailCircuit::k * TailCircuit::tau * i_on, 1e-9 * i_on * 1e-7);
    // The resistor current equals tail_current at that state, so in steady state the tail adds
    // nothing.
    EXPECT_NEAR((TailCircuit::V - on.final_snapshot.x[cn]) / TailCircuit::R, i_on, 1e-9 * i_on);

    // After the gate turns off the current is Q0/tau * e^(-t/tau).
    const SimulationResult all = r.run(window(t_off + 5.0 * TailCircuit::tau, dt));
    // The current at turn-off is k*i_on ≈ 1.96 A, decaying with time constant tau.
    const double i0 = TailCircuit::k * i_on;
    int checked = 0;
    for (std::uint64_t s = 0; s < all.states.num_samples; ++s) {
        const double since = all.times[s] - t_off;
        // The first 0.2 tau after turn-off is skipped.
        if (since < 0.2 * TailCircuit::tau) continue;
        const double i = (TailCircuit::V - at(all, s, cn)) / TailCircuit::R;
        // Within dt/tau: the trapezoidal step that meets the gate edge averages the on and off rates.
        EXPECT_NEAR(i, i0 * std::exp(-since / TailCircuit::tau), dt / TailCircuit::tau * i0) << since;
        ++checked;
    }
    // 4.8 µs at 10 ns gives about 480 checked samples; requiring more than 100 shows the tail
    // window was reached.
    EXPECT_GT(checked, 100);
}

// The tail's extra current flows only into a positive v_CE: none at v_CE <= 0, the whole of it from the knee width
// v_knee up, a smooth blend between; the Jacobian is that of the residual everywhere, in both modes.
TEST(IgbtTailHistory, ExtraCurrentFadesAtZeroVceWithItsExactJacobian) {
    CircuitBuilder b;
    // k = 0.5 and v_knee 0.01, so the blend spans v_CE from 0 to 10 mV.
    b.add_igbt_level1("Q1", "c", "e", "g", 1.5, 0.05, 5.0, 10.0, 0.01, false, 1e-6, 0.5);
    solver::IgbtTailHistory family(b.graph(), b.pool());
    ASSERT_EQ(family.size(), 1u);
    const std::int32_t c = b.node_id_of("c"), e = b.node_id_of("e"), g = b.node_id_of("g");
    const Eigen::Index n = b.pool().state_size(b.graph());
    const double h = 1e-8;
    // Charge left by a current spike: the extra current Q/tau - k*i_on is some amperes whatever v_CE is.
    family.from_flat({2e-6, -0.5});
    // Returns the residual F for state x; the Jacobian goes into a throwaway matrix unless the
    // caller asks for it.
    const auto residual = [&](const VectorXd& x, int mode, SpMat* J) {
        SpMat Jl(n, n);
        VectorXd F = VectorXd::Zero(n);
        family.refresh(x, J ? *J : Jl, F, h, mode);
        return F;
    };
    // Every node is lifted by 0.25 V, so only differences count; c and g sit v_ce and v_ge above
    // e.
    const auto state = [&](double v_ce, double v_ge) {
        VectorXd x = VectorXd::Zero(n);
        x[e] = 0.25;
        x[c] = 0.25 + v_ce;
        x[g] = 0.25 + v_ge;
        return x;
    };
    for (const int mode : {solver::kModeTrapezoidal, solver::kModeBdf2}) {
        // The reference extra current at v_CE = 50 V. It must exceed 0.1 A so the ratios below
        // mean something.
        const double full = residual(state(50.0, 0.0), mode, nullptr)[c];
        ASSERT_GT(std::fabs(full), 0.1);
        for (const double v_ge : {0.0, 6.0, 15.0}) {
            // At and below zero nothing flows; from the knee width up the whole tail (the channel is cut off at
            // v_ge 0, where the tail is the charge alone).
            for (const double v_ce : {-30.0, -1e-3, 0.0}) {
                EXPECT_EQ(residual(state(v_ce, v_ge), mode, nullptr)[c], 0.0) << v_ce;
            }
            if (v_ge == 0.0) {
                // At v_CE = v_knee the blend is complete to rounding; at 2 V a looser 1e-6 bound
                // is used.
                EXPECT_NEAR(residual(state(0.01, v_ge), mode, nullptr)[c], full, 1e-12 * std::fabs(full));
                EXPECT_NEAR(residual(state(2.0, v_ge), mode, nullptr)[c], full, 1e-6 * std::fabs(full));
                // Half way up the knee width, half of it (the blend is symmetric about its middle).
                EXPECT_NEAR(residual(state(0.005, v_ge), mode, nullptr)[c], 0.5 * full, 1e-6 * std::fabs(full));
            }
            // Points below zero, inside the knee and well above it, at each gate voltage.
            for (const double v_ce : {-0.5, 0.002, 0.005, 0.008, 0.3, 1.6, 40.0}) {
                const VectorXd x = state(v_ce, v_ge);
                SpMat J(n, n);
                const VectorXd F = residual(x, mode, &J);
                // What leaves the collector enters the emitter.
                EXPECT_DOUBLE_EQ(F[e], -F[c]);
                const Eigen::MatrixXd Jd(J);
                for (const std::int32_t col : {c, e, g}) {
                    // A central difference with a 1e-7 step on each of the three nodes the device
                    // reads.
                    const double d = 1e-7;
                    VectorXd xp = x, xm = x;
                    xp[col] += d;
                    xm[col] -= d;
                    const double fd = (residual(xp, mode, nullptr)[c] - residual(xm, mode, nullptr)[c]) / (2 * d);
                    EXPECT_NEAR(Jd(c, col), fd, 1e-5 * (std::fabs(fd) + 1.0)) << mode << " " << v_ge << " " << v_ce;
                    // The emitter row mirrors the collector row exactly.
                    EXPECT_EQ(Jd(e, col), -Jd(c, col));
                }
            }
        }
    }
}

TEST(IgbtTailHistory, ResumeEqualsTheUninterruptedRunAndNoTailNoRecord) {
    // Turned off at 2 µs and split at 1.5 µs while the device still conducts, so the snapshot
    // carries the on-state charge into the decay.
    TailCircuit c(2e-6);
    Runner r(c.b, 1e-8, true);
    expect_resume_matches(r, 1.5e-6, 4e-6, 1e-8, nullptr);

    CircuitBuilder plain;
    plain.add_igbt_level1("Q1", "c", "gnd", "g");
    // Without tail parameters the family holds no record.
    EXPECT_EQ(solver::IgbtTailHistory(plain.graph(), plain.pool()).size(), 0u);
}

namespace {

// A machine whose phases feed star resistors R_L (the neutral is ground) or stay open.
struct MachineCircuit {
    CircuitBuilder b;
    // R_s 0.5 Ω, one L for both inductance arguments, psi 0.1, 2 pole pairs and J 1e-3.
    static constexpr double R_s = 0.5, L = 1e-3, psi = 0.1, p = 2.0, J = 1e-3;
    MachineCircuit(double T_load, double omega0, double R_L) {
        // Neutral at ground and friction 0; T_load and omega0 come from the caller, and theta0 is
        // 0.
        b.add_pmsm_mna("PM", "a", "b", "c", "gnd", "w", "th", R_s, L, L, psi, p, J, 0.0, T_load, 0.0, omega0, 0.0);
        for (const char* ph : {"a", "b", "c"}) b.add_resistor(std::string("RL_") + ph, ph, "gnd", R_L);
    }
};

}  // namespace

TEST(PmsmHistory, OpenPhasesShowTheBackEmfAtConstantSpeed) {
    const double omega = 100.0, dt = 2e-6;
    // With T_load 0 and 1 GΩ loads, almost no current flows, so the speed holds at omega0 and the
    // phase voltage is the back EMF.
    MachineCircuit c(0.0, omega, 1e9);  // 1 GΩ: open for the machine
    Runner r(c.b, dt, false);
    const VectorXd x0 = c.b.initial_state();
    // One electrical period is 2π/(2*100) ≈ 31.4 ms; the run covers 1.5 periods, so the peak is
    // reached.
    const double period = 2.0 * 3.141592653589793 / (MachineCircuit::p * omega);
    const SimulationResult res = r.run(window(1.5 * period, dt), &x0);
    const std::int32_t a = c.b.node_id_of("a"), w = c.b.node_id_of("w"), th = c.b.node_id_of("th");
    double peak = 0.0;
    for (std::uint64_t s = 0; s < res.states.num_samples; ++s) {
        peak = std::max(peak, std::fabs(at(res, s, a)));
        EXPECT_NEAR(at(res, s, w), omega, 1e-6 * omega);
        // The angle advances by omega per second (its capacitor's first step starts from zero current).
        if (s > 0) EXPECT_NEAR(at(res, s, th) - at(res, 1, th), omega * (res.times[s] - res.times[1]), 1e-6);
    }
    // Peak phase voltage psi*p*omega = 0.1*2*100 = 20 V.
    EXPECT_NEAR(peak, MachineCircuit::psi * MachineCircuit::p * omega, 1e-3 * MachineCircuit::psi * MachineCircuit::p * omega);
    // Nine history values for one machine.
    ASSERT_EQ(res.final_snapshot.pmsm_history.size(), 9u);
}

TEST(PmsmHistory, DrivenMachineSettlesAtItsTorqueBalance) {
    // Driving torque T_d into star resistors: T_d = 1.5*p*psi^2*R*w_e/(R^2 + (w_e*L)^2), R = R_s + R_L.
    const double T_d = 0.1, R_L = 0.5, dt = 2e-5;
    // T_load = -T_d: a negative load torque drives the rotor.
    MachineCircuit c(-T_d, 0.0, R_L);
    Runner r(c.b, dt, false);
    const double R = MachineCircuit::R_s + R_L, L = MachineCircuit::L, psi = MachineCircuit::psi;
    // The balance rearranged as qa*w_e² + qb*w_e + qc = 0, with qa = 1e-7, qb = -0.03 and qc =
    // 0.1.
    const double qa = T_d * L * L, qb = -1.5 * MachineCircuit::p * psi * psi * R, qc = T_d * R * R;
    // The smaller root, ≈ 3.33 rad/s electrical, gives ≈ 1.67 rad/s mechanical; the other root is
    // near 3e5.
    const double w_e = (-qb - std::sqrt(qb * qb - 4 * qa * qc)) / (2 * qa);
    const SimulationResult res = r.run(window(0.25, dt));
    const double w = res.final_snapshot.x[c.b.node_id_of("w")];
    EXPECT_NEAR(w, w_e / MachineCircuit::p, 1e-3 * w_e / MachineCircuit::p);
}

TEST(PmsmHistory, LoadTorqueAndFrictionSlowTheRotor) {
    // No electrical torque (open phases): J*dw/dt = -T_load - B*w, so w relaxes to -T_load/B with time J/B.
    const double J = 1e-3, B = 0.01, T_load = 0.05, omega0 = 100.0, dt = 1e-4;
    CircuitBuilder b;
    b.add_pmsm_mna("PM", "a", "b", "c", "gnd", "w", "th", 0.5, 1e-3, 1e-3, 0.1, 2, J, B, T_load, 0.0, omega0);
    // 1 GΩ loads keep the phases open, so the electrical torque stays negligible.
    for (const char* ph : {"a", "b", "c"}) b.add_resistor(std::string("R") + ph, ph, "gnd", 1e9);
    Runner r(b, dt, false);
    const VectorXd x0 = b.initial_state();
    const SimulationResult res = r.run(window(0.3, dt), &x0);
    const std::int32_t w = b.node_id_of("w");
    const double w_inf = -T_load / B;
    // Every 250th sample, i.e. every 25 ms, starting from sample 1.
    for (std::uint64_t s = 1; s < res.states.num_samples; s += 250) {
        const double expected = w_inf + (omega0 - w_inf) * std::exp(-B / J * res.times[s]);
        // The speed capacitor's first step starts from zero current: half a step of deceleration is missing.
        EXPECT_NEAR(at(res, s, w), expected, 0.5 * dt * (T_load + B * omega0) / J + 1e-6 * omega0) << res.times[s];
    }
}

TEST(PmsmHistory, ResumeEqualsTheUninterruptedRun) {
    // Driven at T_load -0.1 from 20 rad/s into 0.5 Ω loads, so currents and fluxes are nonzero at
    // the 10 ms split.
    MachineCircuit c(-0.1, 20.0, 0.5);
    Runner r(c.b, 2e-5, false);
    const VectorXd x0 = c.b.initial_state();
    expect_resume_matches(r, 0.01, 0.02, 2e-5, &x0);
}

TEST(PmsmHistory, StartsAtAngleZeroAndRestoresFluxRate) {
    MachineCircuit c(0.0, 0.0, 1.0);
    solver::PmsmMnaHistory hist(c.b.graph(), c.b.pool());
    ASSERT_EQ(hist.size(), 1u);
    std::vector<double> flat;
    hist.to_flat(flat);
    // The first three values are psi, -psi/2, -psi/2 for the phases at angle zero; the rest are
    // zero.
    EXPECT_EQ(flat, (std::vector<double>{0.1, -0.05, -0.05, 0, 0, 0, 0, 0, 0}));
    // On restore, flux_rate[1] comes from the eighth value minus R_s times the fifth: 20 - 0.5*2 =
    // 19.
    hist.from_flat({0.1, 0.2, 0.3, 1, 2, 3, 10, 20, 30});
    EXPECT_DOUBLE_EQ(hist.records()[0].flux_rate[1], 20 - MachineCircuit::R_s * 2);
}

TEST(SemiconductorHistories, FromFlatSizeErrorsChangeNothing) {
    CircuitBuilder b;
    b.add_lauritzen_diode("D1", "a", "gnd");
    b.add_lauritzen_diode("D2", "a", "k");
    b.add_igbt_level1("Q1", "c", "gnd", "g", 1.5, 0.05, 5, 10, 0.01, false, 1e-6, 0.1);
    b.add_pmsm_mna("PM", "pa", "pb", "pc", "gnd", "w", "th", 0.1, 1e-3, 1e-3, 0.1, 2, 1e-3);
    // Two Lauritzen diodes give 4 values, the tailed IGBT gives 2 and the machine gives 9.
    solver::LauritzenDiodeHistory l(b.graph(), b.pool());
    solver::IgbtTailHistory q(b.graph(), b.pool());
    solver::PmsmMnaHistory m(b.graph(), b.pool());
    // Each wrong size is refused with a message giving the expected and received counts.
    EXPECT_EQ(message_of<std::invalid_argument>([&] { l.from_flat({1, 2, 3}); }),
              "LauritzenDiodeHistory::from_flat: expected 4 values but got 3");
    EXPECT_EQ(message_of<std::invalid_argument>([&] { q.from_flat({}); }),
              "IgbtTailHistory::from_flat: expected 2 values but got 0");
    EXPECT_EQ(message_of<std::invalid_argument>([&] { m.from_flat(std::vector<double>(10, 1.0)); }),
              "PmsmMnaHistory::from_flat: expected 9 values but got 10");
    // After the refusals the histories keep their initial values: zero charge for the diodes, and
    // psi as the machine's first value.
    std::vector<double> flat;
    l.to_flat(flat);
    EXPECT_EQ(flat, std::vector<double>(4, 0.0));
    m.to_flat(flat);
    EXPECT_EQ(flat[0], 0.1);
}

// ================================================================ the run and DC

TEST(SemiconductorRuns, HalfBridgeBodyDiodeCarriesTheDeadTime) {
    // 100 V half-bridge of level-1 MOSFETs, 1 mH + 10 Ω to a 50 V midpoint; 20 kHz, 1 µs dead time.
    CircuitBuilder b;
    b.add_voltage_source("VDC", "dc", "gnd", 100.0);
    b.add_voltage_source("VMID", "mid", "gnd", 50.0);
    // K 5 and V_T 3, each with the default body diode.
    b.add_mosfet_level1("MH", "dc", "sw", "gh", 5.0, 3.0);
    b.add_mosfet_level1("ML", "sw", "gnd", "gl", 5.0, 3.0);
    const double period = 50e-6, dead = 1e-6, on = 0.5 * period - dead;
    // The high gate is referenced to the switch node: 12 V for 24 µs in each 50 µs period.
    b.add_pulse_voltage_source("VGH", "gh", "sw", 0.0, 12.0, 0.0, on, period);
    // The low gate starts half a period later, which leaves 1 µs with both gates off after each
    // on-time.
    b.add_pulse_voltage_source("VGL", "gl", "gnd", 0.0, 12.0, 0.5 * period, on, period);
    b.add_inductor("L1", "sw", "x", 1e-3);
    b.add_resistor("R1", "x", "mid", 10.0);
    const double dt = 5e-8;
    Runner r(b, dt, true);
    const SimulationResult res = r.run(window(6 * period, dt));
    const std::int32_t sw = b.node_id_of("sw");
    // The state index of the inductor current.
    const std::int32_t iL = b.pool().branch_var_id_for_inductor(b.branch_id_of("L1"), b.graph());
    int dead_samples = 0;
    for (std::uint64_t s = 0; s < res.states.num_samples; ++s) {
        const double t = res.times[s];
        // The phase within the 50 µs period.
        const double phase = std::fmod(t, period);
        const double i = at(res, s, iL);
        // Dead time after the high side turns off, with current flowing out of the switch node.
        if (t > period && phase > on + 0.3 * dead && phase < on + 0.8 * dead && i > 0.5) {
            ++dead_samples;
            const double v = at(res, s, sw);
            EXPECT_LT(v, 0.0) << t;  // the low body diode conducts (1000 S)
            // v ≈ -i/1000, to within 2 %.
            EXPECT_NEAR(-v * 1000.0, i, 0.02 * i) << t;
        }
    }
    // The window covers 0.3 to 0.8 µs of each dead time, about 10 samples at 50 ns, over the
    // periods after the first.
    EXPECT_GT(dead_samples, 20);
}

TEST(SemiconductorRuns, RunAcceptsTheNewFamiliesAndDcRefusesThem) {
    // A DC solve refuses the Lauritzen diode with a message naming both the device and its kind.
    RecoveryCircuit c(1e-7, 1e-6);
    const SwitchStateMask mask(c.b.graph().num_switches());
    const std::string msg = message_of<std::invalid_argument>([&] {
        pwl::compute_dc_op(c.b.graph(), c.b.pool(), mask, 0.0, 0.0);
    });
    EXPECT_NE(msg.find("D1"), std::string::npos) << msg;
    EXPECT_NE(msg.find("LauritzenDiode"), std::string::npos) << msg;

    // A machine at DC: its windings are their resistance, its speed and angle nodes have no DC equation.
    MachineCircuit m(0.0, 0.0, 1.0);
    const SwitchStateMask mm(m.b.graph().num_switches());
    const auto refresh = pwl::make_combined_diode_mosfet_refresh();
    const std::string mmsg = message_of<std::runtime_error>([&] {
        // Newton DC on the machine reports structural singularity, because the mechanical nodes
        // have no DC equation.
        pwl::compute_dc_op_newton(m.b.graph(), m.b.pool(), mm, refresh, 0.0, 50, 1e-9, 1e-9, true, false, 0.0);
    });
    EXPECT_NE(mmsg.find("structurally singular"), std::string::npos) << mmsg;
    // The operating point, which a run starts from, says why.
    const std::string op = message_of<std::invalid_argument>([&] {
        // The operating-point entry gives invalid_argument instead, starting with PM_a and
        // pointing to initial_state().
        pwl::compute_dc_operating_point(m.b.graph(), m.b.pool(), mm, refresh, pwl::DCOptions{},
                                        static_cast<std::vector<bool>*>(nullptr), nullptr);
    });
    EXPECT_EQ(op.rfind("compute_dc_operating_point: PM_a", 0), 0u) << op;
    EXPECT_NE(op.find("initial_state()"), std::string::npos) << op;
    // With every node tied to a resistor or a source, DC succeeds: phase a sees 1 V over R_s 0.5
    // Ω, i.e. 2 A, and phase b carries none.
    CircuitBuilder still;
    still.add_pmsm_mna("PM", "a", "b", "c", "gnd", "w", "th", 0.5, 1e-3, 1e-3, 0.1, 2, 1e-3);
    still.add_voltage_source("VA", "a", "gnd", 1.0);
    for (const char* n : {"b", "c", "w", "th"}) still.add_resistor(std::string("R") + n, n, "gnd", 1.0);
    // The circuit has no switches, so the mask is empty.
    const VectorXd x = pwl::compute_dc_op(still.graph(), still.pool(), SwitchStateMask(0), 0.0, 0.0);
    const auto current = [&](const char* br) {
        return x[still.pool().branch_var_id_for_inductor(still.branch_id_of(br), still.graph())];
    };
    EXPECT_NEAR(current("PM_a"), 1.0 / 0.5, 1e-9);
    EXPECT_NEAR(current("PM_b"), 0.0, 1e-9);

    // A cache without a step cannot place the machine.
    pwl::PwlStateSpaceCache cache(m.b.graph(), m.b.pool());
    // build_lazy(0.0) gives a cache without a step; running the machine on it throws.
    cache.build_lazy(0.0);
    const auto sched = all_off(m.b);
    EXPECT_THROW(solver::run_transient(cache, m.b.graph(), m.b.pool(), window(1e-3, 1e-4), sched, {}, false, {}, {},
                                       nullptr, {}, nullptr),
                 std::exception);
}

TEST(NonlinearCapacitorRuns, LinearWhenMIsZero) {
    // A sine source through 1 kΩ into 1 µF: the charge-based device with m = 0 against the linear capacitor.
    auto build = [](CircuitBuilder& b, bool nonlinear) {
        // The tests put both nodes at 1 V at t = 0, the source's value there, and expect the
        // output to swing beyond 1 V.
        b.add_sine_voltage_source("VS", "in", "gnd", 1.0, 5.0, 500.0);
        b.add_resistor("R1", "in", "out", 1e3);
        if (nonlinear)
            b.add_nonlinear_capacitor("C1", "out", "gnd", 1e-6, 25.0, 0.0);
        else
            b.add_capacitor("C1", "out", "gnd", 1e-6);
    };
    CircuitBuilder lin, nl;
    build(lin, false);
    build(nl, true);
    Runner rl(lin, 1e-6, false), rn(nl, 1e-6, false);
    // From the source's value at 0 on both nodes: a start whose capacitor current is zero, as both histories
    // assume (the linear run would damp an inconsistent first step, which the device's history cannot take).
    VectorXd x0 = VectorXd::Zero(static_cast<Eigen::Index>(lin.pool().state_size(lin.graph())));
    const std::int32_t out = lin.node_id_of("out");
    x0[lin.node_id_of("in")] = x0[out] = 1.0;
    // Identical windows and steps, so sample s is the same time in both runs.
    const SimulationResult a = rl.run(window(4e-3, 1e-6), &x0);
    const SimulationResult b = rn.run(window(4e-3, 1e-6), &x0);
    ASSERT_EQ(a.states.num_samples, b.states.num_samples);
    double swing = 0.0, worst = 0.0;
    for (std::uint64_t s = 0; s < a.states.num_samples; ++s) {
        worst = std::max(worst, std::fabs(at(b, s, out) - at(a, s, out)));
        swing = std::max(swing, std::fabs(at(a, s, out)));
    }
    EXPECT_GT(swing, 1.0);
    // To 1e-12 of the swing: the two differ only by how the step's linear system is rounded.
    EXPECT_LT(worst, 1e-12 * swing) << "swing " << swing;
}

TEST(NonlinearCapacitorRuns, ChargeIntegratesTheCapacitance) {
    // 1 mA into C(v) = 2 nF / (1 + v/25)^0.5: the voltage V(t) must hold I*t = ∫0^V C(v) dv.
    const double C0 = 2e-9, V0 = 25.0, m = 0.5, I = 1e-3, dt = 1e-8;
    CircuitBuilder b;
    b.add_current_source("I1", "out", "gnd", I);
    b.add_nonlinear_capacitor("C1", "out", "gnd", C0, V0, m);
    Runner r(b, dt, false);
    const SimulationResult res = r.run(window(40e-6, dt));
    const std::int32_t out = b.node_id_of("out");
    // Simpson's rule, independent of the model's closed-form charge.
    auto charge = [&](double V) {
        // 2000 intervals, an even count as Simpson's rule needs.
        const int n = 2000;
        const double h = V / n;
        double sum = 0.0;
        for (int k = 0; k <= n; ++k) {
            // Weights 1, 4, 2, 4, …, 4, 1.
            const double w = (k == 0 || k == n) ? 1.0 : (k % 2 ? 4.0 : 2.0);
            sum += w * C0 / std::pow(1.0 + k * h / V0, m);
        }
        return sum * h / 3.0;
    };
    const double v_end = at(res, res.states.num_samples - 1, out);
    EXPECT_GT(v_end, I * 40e-6 / C0);  // more than a linear C0 would reach: C(v) falls with v
    // Measured from the first step: the companion starts from zero current, so the first step takes half a step's
    // charge.
    const double q1 = charge(at(res, 1, out));
    for (std::uint64_t s = 2; s < res.states.num_samples; s += 97) {
        const double q = I * (res.times[s] - res.times[1]);
        EXPECT_NEAR(charge(at(res, s, out)) - q1, q, 1e-9 * q) << res.times[s];
    }
}
