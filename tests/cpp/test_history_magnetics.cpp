// Saturable-inductor and nonlinear-capacitor histories: refresh Jacobians, flat forms, and transient runs of
// transformers and saturable devices against analytic or independently integrated answers.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <tuple>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <Eigen/Core>
#include <Eigen/SparseCore>

#include "circuit/builder.hpp"
#include "circuit/magnetics.hpp"
#include "circuit/models.hpp"
#include "numerics/cache.hpp"
#include "numerics/dc.hpp"
#include "numerics/stamps.hpp"
#include "solvers/device_history.hpp"
#include "solvers/history.hpp"
#include "solvers/history_magnetics.hpp"
#include "solvers/transient.hpp"

#include "circuits.hpp"
#include "test_util.hpp"

using builder::CircuitBuilder;
using Eigen::VectorXd;
using SpMat = Eigen::SparseMatrix<double>;
using solver::SimulationOptions;
using solver::SimulationResult;
using solver::SolverSnapshot;
using test_util::message_of;
using topology::SwitchStateMask;

using circuits::all_off;
using circuits::window;

namespace {

constexpr double kPi = 3.141592653589793;

// Runs b with a lazily built cache; the schedule defaults to all switches off.
SimulationResult run(CircuitBuilder& b, const SimulationOptions& o, const VectorXd* initial = nullptr,
                     const SolverSnapshot* resume = nullptr, solver::SwitchScheduleFn sched = {}) {
    pwl::PwlStateSpaceCache cache(b.graph(), b.pool());
    cache.build_lazy(o.dt);
    if (!sched) sched = all_off(b);
    return solver::run_transient(cache, b.graph(), b.pool(), o, sched, {}, false, {}, {}, initial, {}, resume);
}

// A nonlinear capacitor branch through the pool (its adder lives with the semiconductor devices).
void add_nonlinear_capacitor(CircuitBuilder& b, const char* name, const char* a, const char* c,
                             const pwl::NonlinearCapacitorParams& p) {
    const std::int32_t na = b.get_or_create_node(a), nb = b.get_or_create_node(c);
    b.pool().add_nonlinear_capacitor(b.add_branch(name, na, nb, topology::BranchKind::Nonlinear), p);
}

std::int32_t current_index(const CircuitBuilder& b, const char* name) {
    return b.pool().branch_var_id_for_inductor(b.branch_id_of(name), b.graph());
}

// Every column of the family's Jacobian against a central difference of its residual.
void expect_jacobian_matches(solver::DeviceHistory& family, const VectorXd& x, double h, double rel_tol) {
    const Eigen::Index n = x.size();
    SpMat J(n, n);
    VectorXd F = VectorXd::Zero(n);
    family.refresh(x, J, F, h, solver::kModeTrapezoidal);
    const Eigen::MatrixXd Jd(J);
    for (Eigen::Index c = 0; c < n; ++c) {
        const double e = 1e-6 * std::max(1.0, std::fabs(x[c]));
        VectorXd xp = x, xm = x;
        xp[c] += e;
        xm[c] -= e;
        SpMat Jp(n, n), Jm(n, n);
        VectorXd Fp = VectorXd::Zero(n), Fm = VectorXd::Zero(n);
        family.refresh(xp, Jp, Fp, h, solver::kModeTrapezoidal);
        family.refresh(xm, Jm, Fm, h, solver::kModeTrapezoidal);
        const VectorXd fd = (Fp - Fm) / (2 * e);
        for (Eigen::Index r = 0; r < n; ++r)
            EXPECT_NEAR(Jd(r, c), fd[r], rel_tol * (std::fabs(fd[r]) + std::fabs(Jd(r, c))) + 1e-9)
                << "entry (" << r << ", " << c << ")";
    }
}

// The largest and smallest value of a state entry over samples [from, end).
std::pair<double, double> extremes(const SimulationResult& r, std::int32_t index, std::uint64_t from) {
    double lo = 1e300, hi = -1e300;
    for (std::uint64_t k = from; k < r.states.num_samples; ++k) {
        lo = std::min(lo, r.states.row(k)[index]);
        hi = std::max(hi, r.states.row(k)[index]);
    }
    return {lo, hi};
}

// 3 V sine at 1 kHz through 1 Ω into the inductor under test.
void sine_rl(CircuitBuilder& b) {
    b.add_sine_voltage_source("V1", "in", "gnd", 0.0, 3.0, 1e3);
    b.add_resistor("R1", "in", "a", 1.0);
}

}  // namespace

TEST(SaturableHistory, RefreshJacobianMatchesFiniteDifferences) {
    CircuitBuilder b;
    b.add_saturable_inductor("La", "a", "b", 1e-3, 2.0, 1e-4);
    b.add_saturable_inductor_table("Lt", "b", "gnd", {0, 1, 2, 4}, {0, 1e-3, 1.5e-3, 1.7e-3});
    b.add_gapped_core_inductor("Lg", "a", "c", 20, 1.25e-4, 0.08, 5e-4);
    b.add_hysteretic_core_inductor("Lh", "c", "gnd", 50, 1e-4, 0.1, 1e-4, models::JilesAthertonCore::Material{});
    solver::SaturableInductorHistory family(b.graph(), b.pool());
    ASSERT_EQ(family.size(), 4u);
    VectorXd x(b.pool().state_size(b.graph()));
    x << 0.3, -0.2, 0.05, 1.7, 1.3, 0.9, 0.4;  // 3 nodes, then the four currents
    family.init_from_state(VectorXd::Zero(x.size()));
    expect_jacobian_matches(family, x, 1e-6, 1e-5);
    // The static form (a short) and its Jacobian.
    SpMat J(x.size(), x.size());
    VectorXd F = VectorXd::Zero(x.size());
    family.refresh(x, J, F, 0.0, solver::kModeTrapezoidal);
    EXPECT_NEAR(F[current_index(b, "La")], 0.3 - (-0.2), 1e-15);
    // Buffers of another size are refused, never indexed past their end.
    SpMat small(3, 3);
    EXPECT_THROW(family.refresh(x, small, F, 1e-6, solver::kModeTrapezoidal), std::invalid_argument);
    EXPECT_THROW(family.update(VectorXd::Zero(3), 1e-6, solver::kModeTrapezoidal), std::invalid_argument);
}

TEST(NonlinearCapacitorHistory, RefreshJacobianAndCombinedFunction) {
    CircuitBuilder b;
    b.add_resistor("R1", "a", "b", 1.0);
    add_nonlinear_capacitor(b, "C1", "a", "b", {2e-9, 25.0, 0.5, -0.9});
    add_nonlinear_capacitor(b, "C2", "b", "gnd", {1e-9, 10.0, 0.3, 0.5});
    solver::NonlinearCapacitorHistory family(b.graph(), b.pool());
    ASSERT_EQ(family.size(), 2u);
    // q(0) with v_floor 0.5: below the floor at s = 1.5 the charge goes on with slope C(floor).
    EXPECT_NEAR(family.records()[1].q_prev,
                1e-9 * 10 / 0.7 * (std::pow(1.5, 0.7) - 1) - 1e-9 / std::pow(1.5, 0.3) * 0.5 * 10, 1e-21);
    // Both above their floors.
    VectorXd x(2);
    x << 12.0, 8.0;
    family.init_from_state(VectorXd::Zero(2));
    expect_jacobian_matches(family, x, 1e-7, 1e-6);

    // Without a caller refresh the wrapper empties J and zeroes F, then stamps; a first refresh at v = 0 sees no
    // charge change.
    double h = 1e-7;
    const pwl::NonlinearRefreshFn none;
    const std::vector<solver::DeviceHistory*> chain{&family};
    const pwl::NonlinearRefreshFn f = solver::ChainedRefresh{&none, &chain, &h, &solver::kModeTrapezoidal};
    SpMat J(2, 2);
    J.coeffRef(0, 1) = 5.0;
    VectorXd F = VectorXd::Constant(2, 9.0);
    EXPECT_EQ(f(VectorXd::Zero(2), J, F, b.graph(), b.pool()), 0.0);
    EXPECT_EQ(F.lpNorm<Eigen::Infinity>(), 0.0);
    const double r = f(x, J, F, b.graph(), b.pool());
    const double d1 = (models::NonlinearCapacitor::charge(4.0, b.pool().nonlinear_capacitor_params(1)) -
                       models::NonlinearCapacitor::charge(0.0, b.pool().nonlinear_capacitor_params(1))) *
                      2 / h;
    // Less the step matrix's placeholder conductance at the terminal, which the refresh takes back out.
    EXPECT_NEAR(F[0], d1 - pwl::kNonlinearPlaceholderDiag * x[0], 1e-12 * std::fabs(d1));
    EXPECT_GE(r, std::fabs(d1));
    std::vector<double> q_stage;
    family.q_stage = q_stage;
    EXPECT_EQ(message_of<std::invalid_argument>([&] {
                  VectorXd G = VectorXd::Zero(2);
                  family.refresh(x, J, G, h, solver::kModeBdf2);
              }),
              "refresh_nonlinear_capacitors: the BDF2 stage needs Q at the stage point, one per device");
}

TEST(MagneticHistories, FlatFormsAndTheirRefusals) {
    CircuitBuilder b;
    b.add_hysteretic_core_inductor("Lh", "a", "gnd", 50, 1e-4, 0.1, 0.0, models::JilesAthertonCore::Material{}, 8,
                                   1e3);
    add_nonlinear_capacitor(b, "C1", "a", "gnd", {2e-9, 25.0, 0.5, -0.9});
    solver::SaturableInductorHistory sat(b.graph(), b.pool());
    // The core starts from its initial magnetisation.
    EXPECT_EQ(sat.records()[0].core.M, 1e3);
    EXPECT_EQ(sat.records()[0].core.substeps, 8);
    EXPECT_NEAR(sat.records()[0].lambda_prev, 50 * 1e-4 * models::kMu0 * 1e3, 1e-18);
    std::vector<double> flat;
    sat.to_flat(flat);
    ASSERT_EQ(flat.size(), 7u);
    flat[6] = 1e300;  // an out-of-range count is limited, not converted as is
    sat.from_flat(flat);
    EXPECT_EQ(sat.records()[0].core.substeps, 4096);
    const std::string msg = message_of<std::invalid_argument>([&] { sat.from_flat({1, 2, 3, 4, 5, 6}); });
    EXPECT_EQ(msg,
              "SaturableInductorHistory::from_flat: expected 7 values (7 per saturable / gapped-core / "
              "hysteretic-core inductor or saturable-transformer magnetising branch) but got 6 \xE2\x80\x94 this "
              "snapshot belongs to a different circuit, or to a Tarvex that did not carry saturable-inductor state.");
    EXPECT_EQ(sat.records()[0].core.substeps, 4096);  // unchanged by the refusal

    solver::NonlinearCapacitorHistory cap(b.graph(), b.pool());
    cap.from_flat({1.0, 2.0, 3.0});
    cap.to_flat(flat);
    EXPECT_EQ(flat, (std::vector<double>{1.0, 2.0, 3.0}));
    EXPECT_EQ(message_of<std::invalid_argument>([&] { cap.from_flat({1.0}); }),
              "NonlinearCapacitorHistory::from_flat: expected 3 values (3 per device) but got 1");

    // Both families are constructed for the run, and a circuit without either has empty arrays.
    EXPECT_EQ(solver::make_device_histories(b.graph(), b.pool()).size(), 2u);
    CircuitBuilder plain;
    plain.add_resistor("R", "a", "gnd", 1.0);
    plain.add_inductor("L", "a", "gnd", 1e-3);
    EXPECT_TRUE(solver::make_device_histories(plain.graph(), plain.pool()).empty());
    const SimulationResult r = run(plain, window(1e-5, 1e-6));
    EXPECT_TRUE(r.final_snapshot.saturable_history.empty());
    EXPECT_TRUE(r.final_snapshot.coss_history.empty());
}

TEST(SaturableRun, FarBelowSaturationReproducesALinearInductor) {
    CircuitBuilder lin, sat;
    sine_rl(lin);
    lin.add_inductor("L1", "a", "gnd", 1e-3);
    sine_rl(sat);
    sat.add_saturable_inductor("L1", "a", "gnd", 1e-3, 1e6);
    SimulationOptions o = window(3e-3, 1e-6);
    o.tol_newton_dx = 1e-12;
    o.tol_newton_res = 1e-12;
    const SimulationResult a = run(lin, o), c = run(sat, o);
    ASSERT_EQ(a.states.num_samples, c.states.num_samples);
    const std::int32_t k = current_index(lin, "L1");
    ASSERT_EQ(k, current_index(sat, "L1"));
    double peak = 0.0, worst = 0.0;
    for (std::uint64_t s = 0; s < a.states.num_samples; ++s) {
        peak = std::max(peak, std::fabs(a.states.row(s)[k]));
        worst = std::max(worst, std::fabs(a.states.row(s)[k] - c.states.row(s)[k]));
    }
    EXPECT_GT(peak, 0.4);
    EXPECT_LT(worst, 1e-9 * peak);
    EXPECT_EQ(c.final_snapshot.saturable_history.size(), 7u);
}

TEST(SaturableRun, ResumeMidRunEqualsTheUninterruptedRun) {
    CircuitBuilder b;
    sine_rl(b);
    b.add_hysteretic_core_inductor("Lh", "a", "m", 50, 1e-4, 0.1, 1e-4, models::JilesAthertonCore::Material{});
    b.add_saturable_inductor_table("Lt", "m", "gnd", {0, 1, 2, 4}, {0, 1e-3, 1.5e-3, 1.7e-3});
    add_nonlinear_capacitor(b, "C1", "m", "gnd", {1e-6, 25.0, 0.5, -0.9});
    b.add_resistor("R2", "m", "gnd", 20.0);
    const double dt = 1e-6;
    const SimulationResult whole = run(b, window(2e-3, dt));
    const SimulationResult first = run(b, window(1e-3, dt));
    ASSERT_TRUE(first.final_snapshot.valid);
    EXPECT_EQ(first.final_snapshot.saturable_history.size(), 14u);
    EXPECT_EQ(first.final_snapshot.coss_history.size(), 3u);
    const SimulationResult second = run(b, window(2e-3, dt, first.final_snapshot.t), nullptr, &first.final_snapshot);
    const VectorXd& xa = whole.final_snapshot.x;
    const VectorXd& xb = second.final_snapshot.x;
    EXPECT_LT((xa - xb).lpNorm<Eigen::Infinity>(), 1e-9 * (1.0 + xa.lpNorm<Eigen::Infinity>()));
    ASSERT_EQ(whole.final_snapshot.saturable_history.size(), second.final_snapshot.saturable_history.size());
    for (std::size_t j = 0; j < whole.final_snapshot.saturable_history.size(); ++j)
        EXPECT_NEAR(whole.final_snapshot.saturable_history[j], second.final_snapshot.saturable_history[j],
                    1e-9 * (1.0 + std::fabs(whole.final_snapshot.saturable_history[j])))
            << j;
    // The hysteretic core actually moved: its field is not at rest.
    EXPECT_NE(whole.final_snapshot.saturable_history[3], 0.0);
}

// A saturable block carries its device's kind: a snapshot of a core-less saturable inductor never resumes a
// hysteretic core (both keep 7 values), nor the reverse. Blocks written before the kind existed keep working on
// a core-less device; on a core one they are refused whenever they hold flux that no core at rest can hold.
TEST(SaturableRun, ResumeRefusesADeviceOfTheOtherKind) {
    const auto arctangent = [](CircuitBuilder& b) {
        sine_rl(b);
        b.add_saturable_inductor("L1", "a", "gnd", 1e-3, 0.5, 1e-5);
    };
    const auto hysteretic = [](CircuitBuilder& b) {
        sine_rl(b);
        b.add_hysteretic_core_inductor("L1", "a", "gnd", 50, 1e-4, 0.1, 1e-4, models::JilesAthertonCore::Material{});
    };
    const auto table = [](CircuitBuilder& b) {
        sine_rl(b);
        b.add_saturable_inductor_table("L1", "a", "gnd", {0, 1, 2, 4}, {0, 1e-3, 1.5e-3, 1.7e-3});
    };
    // An older build wrote a core-less block's unused core state as H = 0, M = 0, direction 1, 8 sub-steps.
    const auto legacy = [](SolverSnapshot s) {
        s.saturable_history[solver::kSaturableSubstepsSlot] = 8.0;
        return s;
    };
    const auto same = [](SolverSnapshot s) { return s; };
    struct Case {
        const char* label;
        std::function<void(CircuitBuilder&)> from, to;
        std::function<SolverSnapshot(SolverSnapshot)> edit;
        const char* refusal;  // nullptr: the resume must equal the uninterrupted run
    };
    const std::string to_core = "was written by a saturable inductor without a hysteretic core, but device 0 of this "
                                "circuit (branch #";
    const std::vector<Case> cases{
        {"saturable into hysteretic", arctangent, hysteretic, same, to_core.c_str()},
        {"hysteretic into saturable", hysteretic, arctangent, same,
         "SaturableInductorHistory::from_flat: block 0 of the snapshot was written by a hysteretic-core inductor"},
        {"older saturable block into hysteretic", arctangent, hysteretic, legacy, to_core.c_str()},
        {"older saturable block into saturable", arctangent, arctangent, legacy, nullptr},
        {"saturable into saturable", arctangent, arctangent, same, nullptr},
        {"hysteretic into hysteretic", hysteretic, hysteretic, same, nullptr},
        {"table into table", table, table, same, nullptr},
    };
    const double dt = 1e-6;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        CircuitBuilder a, b;
        c.from(a);
        c.to(b);
        const SimulationResult first = run(a, window(1.2e-3, dt));
        ASSERT_TRUE(first.final_snapshot.valid);
        // The driven current is not zero here, so neither is the flux.
        ASSERT_GT(std::fabs(first.final_snapshot.saturable_history[1]), 1e-3);
        const SolverSnapshot snap = c.edit(first.final_snapshot);
        const SimulationOptions rest = window(2e-3, dt, snap.t);
        if (c.refusal) {
            const std::string msg = message_of<std::invalid_argument>([&] { run(b, rest, nullptr, &snap); });
            EXPECT_NE(msg.find(c.refusal), std::string::npos) << msg;
            continue;
        }
        const SimulationResult whole = run(b, window(2e-3, dt));
        const SimulationResult second = run(b, rest, nullptr, &snap);
        const VectorXd& xa = whole.final_snapshot.x;
        EXPECT_LT((xa - second.final_snapshot.x).lpNorm<Eigen::Infinity>(),
                  1e-9 * (1.0 + xa.lpNorm<Eigen::Infinity>()));
    }
}

TEST(TransformerRun, IdealTransformerDoublesTheVoltageAtDc) {
    CircuitBuilder b;
    b.add_voltage_source("V1", "p", "gnd", 5.0);
    b.add_ideal_transformer("X1", "p", "gnd", "s", "gnd", 2.0);
    b.add_resistor("RL", "s", "gnd", 10.0);
    pwl::DCOptions opts;
    const pwl::DCOperatingPoint op = pwl::compute_dc_operating_point(
        b.graph(), b.pool(), SwitchStateMask(0), {}, opts, static_cast<std::vector<bool>*>(nullptr), "test");
    EXPECT_NEAR(op.x[b.node_id_of("s")], 10.0, 1e-9);
    const auto n = static_cast<std::int32_t>(b.graph().num_nodes());
    // Source currents: V1 then X1. The secondary carries 1 A; the primary source supplies n · 1 A.
    const double i_v1 = op.x[n + 0], i_x1 = op.x[n + 1];
    EXPECT_NEAR(std::fabs(i_x1), 1.0, 1e-9);
    EXPECT_NEAR(std::fabs(i_v1), 2.0, 1e-9);
    // Power balance: what the source gives, the load takes.
    EXPECT_NEAR(5.0 * std::fabs(i_v1), 10.0 * 10.0 / 10.0, 1e-8);
}

TEST(TransformerRun, TwoWindingOpenCircuitRatio) {
    CircuitBuilder b;
    b.add_sine_voltage_source("V1", "p", "gnd", 0.0, 1.0, 1e3);
    b.add_transformer("T1", "p", "gnd", "s", "gnd", 1e-3, 4e-3, 0.9);
    b.add_resistor("RL", "s", "gnd", 1e6);
    const SimulationResult r = run(b, window(3e-3, 1e-6));
    const auto [lo, hi] = extremes(r, b.node_id_of("s"), r.states.num_samples / 2);
    const double expect = 0.9 * std::sqrt(4e-3 / 1e-3);
    EXPECT_NEAR(hi, expect, 1e-3 * expect);
    EXPECT_NEAR(lo, -expect, 1e-3 * expect);
}

TEST(TransformerRun, EveryMagneticDeviceRuns) {
    CircuitBuilder b;
    b.add_sine_voltage_source("V1", "p", "gnd", 0.0, 2.0, 5e3);
    b.add_resistor("R1", "p", "q", 1.0);
    b.add_saturable_transformer("T", "q", "gnd", "s", "gnd", 20, 10, 1.25e-4, 0.08, 5e-4, 2000, 0.35, 1e-6, 1e-6);
    b.add_resistor("RL", "s", "gnd", 10.0);
    b.add_multi_winding_transformer("W", {{"q", "u", 1e-3}, {"v", "gnd", 1e-3}}, {{1, 0.95}});
    b.add_resistor("Ru", "u", "gnd", 5.0);
    b.add_resistor("Rv", "v", "gnd", 5.0);
    const SimulationResult r = run(b, window(1e-3, 1e-6));
    EXPECT_EQ(r.final_snapshot.saturable_history.size(), 7u);
    EXPECT_TRUE(r.final_snapshot.x.allFinite());
    // The secondary follows the primary at N_s/N_p (the magnetising current is small at this drive).
    const auto [lo, hi] = extremes(r, b.node_id_of("s"), r.states.num_samples / 2);
    const auto [qlo, qhi] = extremes(r, b.node_id_of("q"), r.states.num_samples / 2);
    EXPECT_NEAR(hi / qhi, 0.5, 0.02);
}

class NonlinearCapacitorRun : public ::testing::TestWithParam<double> {};

// A step of ±10 V through 1 kΩ into C(v) = C0 / (1 + v/V0)^m: C(v) dv/dt = (E − v)/R. The negative step pulls
// the voltage far below the floor (v/V0 = −0.9 at −1.8 V), where C holds at C(floor).
TEST_P(NonlinearCapacitorRun, ChargingMatchesAnIndependentIntegration) {
    const double E = GetParam();
    CircuitBuilder b;
    b.add_voltage_source("V1", "in", "gnd", E);
    b.add_resistor("R1", "in", "a", 1e3);
    const pwl::NonlinearCapacitorParams p{1e-6, 2.0, 0.5, -0.9};
    add_nonlinear_capacitor(b, "C1", "a", "gnd", p);
    const double dt = 1e-6, T = 2e-3;
    const SimulationResult r = run(b, window(T, dt));
    auto f = [&](double v) { return (E - v) / 1e3 / models::NonlinearCapacitor::capacitance(v, p); };
    double v = 0.0;
    const int n = 200000;
    const double h = T / n;
    for (int k = 0; k < n; ++k) {
        const double k1 = f(v), k2 = f(v + 0.5 * h * k1), k3 = f(v + 0.5 * h * k2), k4 = f(v + h * k3);
        v += h / 6 * (k1 + 2 * k2 + 2 * k3 + k4);
    }
    const double got = r.final_snapshot.x[b.node_id_of("a")];
    EXPECT_GT(std::fabs(v), 5.0);
    // The run starts from a zero state under a source already at E: the trapezoidal start lags by up to half a
    // step, which shows as |dv/dt|·dt/2 (first order in dt, the same for a linear capacitor).
    EXPECT_NEAR(got, v, std::fabs(f(v)) * dt + 1e-5 * std::fabs(v));
}

INSTANTIATE_TEST_SUITE_P(Steps, NonlinearCapacitorRun, ::testing::Values(10.0, -10.0));

TEST(SaturableRun, BuckPeaksRiseOnceTheCoreSaturates) {
    // The buck of the shared fixture with its 100 µH choke replaced by a table that falls to 10 µH above 3 A.
    using circuits::Buck;
    const std::vector<double> i_knots{0, 1, 2, 3, 4, 5, 6, 8}, lam{0, 1e-4, 2e-4, 3e-4, 3.1e-4, 3.2e-4, 3.3e-4, 3.5e-4};
    const double R = 3.6, dt = 2e-8;
    auto build = [&](CircuitBuilder& b, bool saturable) {
        b.add_voltage_source("V1", "in", "gnd", Buck::Vin);
        b.add_switch("S1", "in", "sw", Buck::g_switch, 1e-9);
        b.add_diode("D1", "gnd", "sw", Buck::g_diode, 1e-9, 0.7);
        if (saturable) b.add_saturable_inductor_table("L1", "sw", "out", i_knots, lam);
        else b.add_inductor("L1", "sw", "out", Buck::L);
        b.add_capacitor("C1", "out", "gnd", Buck::C, 11.4);
        b.add_resistor("RL", "out", "gnd", R);
        b.set_initial("L1", 11.4 / R);
    };
    CircuitBuilder lin, sat;
    build(lin, false);
    build(sat, true);
    const double T = 1.0 / Buck::f;
    SimulationOptions o = window(100 * T, dt);
    auto stats = [&](CircuitBuilder& b, double& valley, double& peak, double& vout) {
        const VectorXd x0 = b.initial_state();
        const SimulationResult r = run(b, o, &x0, nullptr, circuits::pwm_schedule(b, 0, Buck::f, Buck::duty, 0.5 * dt * Buck::f));
        const std::uint64_t last_period = r.states.num_samples - static_cast<std::uint64_t>(T / dt) - 1;
        std::tie(valley, peak) = extremes(r, current_index(b, "L1"), last_period);
        vout = 0.0;
        for (std::uint64_t k = last_period; k < r.states.num_samples; ++k) vout += r.states.row(k)[b.node_id_of("out")];
        vout /= static_cast<double>(r.states.num_samples - last_period);
    };
    double lv, lp, lo, sv, sp, so;
    stats(lin, lv, lp, lo);
    stats(sat, sv, sp, so);
    // Linear choke: ripple (Vin − Vout)·D·T / L.
    EXPECT_NEAR(lp - lv, (Buck::Vin - lo) * Buck::duty * T / Buck::L, 0.05 * (lp - lv));
    EXPECT_GT(sp, 3.0);
    // Saturated: the peak climbs far above the linear one, to where the table puts the same flux swing.
    EXPECT_GT(sp - sv, 1.5 * (lp - lv));
    const auto& table = *sat.pool().saturable_inductor_params(sat.branch_id_of("L1")).flux_table;
    const double target = table.evaluate(sv).first + (Buck::Vin - so) * Buck::duty * T;
    double lo_i = sv, hi_i = 8.0;
    for (int it = 0; it < 100; ++it) {
        const double mid = 0.5 * (lo_i + hi_i);
        (table.evaluate(mid).first < target ? lo_i : hi_i) = mid;
    }
    EXPECT_NEAR(sp, lo_i, 0.05 * (sp - sv));
}

TEST(SaturableRun, StaticCacheRefusedDcTreatsTheCoreAsAShort) {
    // 2 V through 4 Ω into a saturating choke in series with 1 Ω: 0.4 A, whatever the law.
    CircuitBuilder b;
    b.add_voltage_source("V1", "in", "gnd", 2.0);
    b.add_resistor("R1", "in", "a", 4.0);
    b.add_gapped_core_inductor("L1", "a", "m", 20, 1.25e-4, 0.08, 5e-4);
    b.add_resistor("R2", "m", "gnd", 1.0);
    add_nonlinear_capacitor(b, "C1", "a", "gnd", {1e-6, 25.0, 0.5, -0.9});
    const std::int32_t k = current_index(b, "L1");
    pwl::PwlStateSpaceCache cache(b.graph(), b.pool());
    cache.build_lazy(0.0);
    // A series of static solves would drop the core's dynamics: the run refuses the static cache.
    EXPECT_THROW(solver::run_transient(cache, b.graph(), b.pool(), window(1e-5, 1e-6), all_off(b), {}, false, {}, {},
                                       nullptr, {}, nullptr),
                 std::invalid_argument);
    pwl::DCOptions opts;
    const pwl::DCOperatingPoint op = pwl::compute_dc_operating_point(
        b.graph(), b.pool(), SwitchStateMask(0), {}, opts, static_cast<std::vector<bool>*>(nullptr), "test");
    EXPECT_NEAR(op.x[k], 0.4, 1e-9);
    // A stepped run from that operating point stays there.
    const SimulationResult t = [&] {
        pwl::PwlStateSpaceCache stepped(b.graph(), b.pool());
        stepped.build_lazy(1e-6);
        return solver::run_transient(stepped, b.graph(), b.pool(), window(1e-4, 1e-6), all_off(b), {}, true, {}, {},
                                     nullptr, {}, nullptr);
    }();
    EXPECT_NEAR(t.final_snapshot.x[k], 0.4, 1e-9);
    EXPECT_NEAR(t.final_snapshot.x[b.node_id_of("a")], 0.4, 1e-9);
}
