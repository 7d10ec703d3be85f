// Native circuit adapter over a builder and its cache, and the explicit simulator running over it: exact
// modal steps, diode tracking with located commutations, event projection and the chatter guard.
#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>
#include <string>
#include <vector>

#include <Eigen/Core>
#include <Eigen/LU>
#include <unsupported/Eigen/MatrixFunctions>

#include "circuit/builder.hpp"
#include "engine/circuit_adapter.hpp"
#include "engine/diode_tracking.hpp"
#include "engine/ped_simulator.hpp"
#include "numerics/cache.hpp"
#include "numerics/state_space.hpp"
#include "test_util.hpp"

using builder::CircuitBuilder;
using dsed::CircuitAdapter;
using dsed::FunctionSwitchSource;
using pwl::PwlStateSpaceCache;
using test_util::message_of;
using topology::SwitchStateMask;

namespace {

using NativePed = dsed::PEDSimulator<CircuitAdapter, FunctionSwitchSource>;

// A builder with its cache and adapter (built on demand, after the circuit is complete).
struct Rig {
    CircuitBuilder b;
    std::unique_ptr<PwlStateSpaceCache> cache;
    std::unique_ptr<CircuitAdapter> adapter;
    CircuitAdapter& make(CircuitAdapter::BExtraFn extra = {}) {
        cache = std::make_unique<PwlStateSpaceCache>(b.graph(), b.pool());
        adapter = std::make_unique<CircuitAdapter>(b.graph(), b.pool(), *cache, std::move(extra));
        return *adapter;
    }
    SwitchStateMask mask(std::uint64_t bits = 0) const {
        SwitchStateMask m(b.graph().num_switches());
        for (std::uint64_t i = 0; i < m.num_switches; ++i) m.set(i, (bits >> i) & 1u);
        return m;
    }
};

double rel_diff(const Eigen::MatrixXd& a, const Eigen::MatrixXd& b) {
    const double scale = std::max(1e-300, b.cwiseAbs().maxCoeff());
    return (a - b).cwiseAbs().maxCoeff() / scale;
}

FunctionSwitchSource constant_source(const Rig& r, std::uint64_t bits = 0) {
    const SwitchStateMask m = r.mask(bits);
    return FunctionSwitchSource{[m](double) { return m; }, {}};
}

// PWM on bit 0 of a width-w mask, announcing its edges.
FunctionSwitchSource pwm_source(std::uint64_t width, double T, double duty) {
    FunctionSwitchSource s;
    s.gate_fn = [=](double t) {
        SwitchStateMask m(width);
        double f = t / T;
        f -= std::floor(f);
        m.set(0, f < duty);
        return m;
    };
    s.edge_fn = [=](double t) {
        const double k = std::floor(t / T);
        for (double c : {k * T + duty * T, (k + 1) * T, (k + 1) * T + duty * T})
            if (c > t + 1e-15) return c;
        return (k + 2) * T;
    };
    return s;
}

TEST(CircuitAdapter, RcAndRlcMatrixMatchTheExtraction) {
    Rig rc;
    rc.b.add_voltage_source("V1", "in", "0", 10.0).add_resistor("R1", "in", "out", 1e3).add_capacitor("C1", "out", "0", 1e-6);
    CircuitAdapter& a = rc.make();
    a.set_mask(rc.mask());
    EXPECT_EQ(a.n_state(), 1);
    EXPECT_NEAR(a.A_matrix()(0, 0), -1.0 / (1e3 * 1e-6), 1e-9);
    EXPECT_NEAR(a.b_vector(0.0)[0], 10.0 / (1e3 * 1e-6), 1e-6);
    EXPECT_FALSE(a.has_dynamic_sources);
    EXPECT_TRUE(a.b_vector(0.0) == a.b_vector(1.234));  // constant sources only

    Rig rlc;
    rlc.b.add_voltage_source("V1", "in", "0", 5.0)
        .add_resistor("R1", "in", "a", 2.0)
        .add_inductor("L1", "a", "b", 1e-3)
        .add_capacitor("C1", "b", "0", 1e-6);
    CircuitAdapter& ad = rlc.make();
    ad.set_mask(rlc.mask());
    const pwl::LtiStateSpace ss = rlc.cache->compute_lti_state_space(rlc.mask(), 1e-6, 5e-7);
    EXPECT_TRUE(ad.A_matrix() == ss.A);
    EXPECT_TRUE(ad.b_vector(0.0) == ss.b);
    Eigen::MatrixXd A(2, 2);  // states (v_C, i_L)
    A << 0, 1 / 1e-6, -1 / 1e-3, -2 / 1e-3;
    EXPECT_LT(rel_diff(ad.A_matrix(), A), 1e-12);
    const Eigen::VectorXd x = (Eigen::VectorXd(2) << 1.0, 0.5).finished();
    EXPECT_LT(rel_diff(ad.rhs(0.0, x) , A * x + ss.b), 1e-12);
    Eigen::VectorXd full = ad.reconstruct_full_state(0.0, x);
    EXPECT_NEAR(full[rlc.b.node_id_of("b")], 1.0, 1e-12);
    EXPECT_NEAR(full[rlc.b.node_id_of("a")], 5.0 - 2.0 * 0.5, 1e-12);
}

TEST(CircuitAdapter, SourceProbesAndSineInput) {
    Rig r;
    r.b.add_sine_voltage_source("V1", "in", "0", 1.0, 3.0, 50.0, 0.3)
        .add_resistor("R1", "in", "out", 1e3)
        .add_capacitor("C1", "out", "0", 1e-6);
    CircuitAdapter& a = r.make();
    EXPECT_TRUE(a.has_dynamic_sources);
    EXPECT_TRUE(a.sine_only_sources);
    a.set_mask(r.mask());
    for (double t : {0.0, 1e-3, 7.7e-3}) {
        const double vs = 1.0 + 3.0 * std::sin(2 * M_PI * 50.0 * t + 0.3);
        EXPECT_NEAR(a.b_vector(t)[0], vs / 1e-3, 1e-9 * 4e3) << t;
    }
    Rig mixed;
    mixed.b.add_sine_voltage_source("V1", "in", "0", 0.0, 1.0, 0.0)
        .add_resistor("R1", "in", "out", 1.0)
        .add_capacitor("C1", "out", "0", 1.0);
    EXPECT_TRUE(mixed.make().sine_only_sources);  // frequency 0 still counts as a sine source
    mixed.b.add_pulse_voltage_source("V2", "p", "0", 0, 1, 0, 1e-3, 2e-3);
    mixed.b.add_resistor("R2", "p", "out", 1.0);
    CircuitAdapter& m2 = mixed.make();
    EXPECT_TRUE(m2.has_dynamic_sources);
    EXPECT_FALSE(m2.sine_only_sources);
    Rig dc;
    dc.b.add_voltage_source("V1", "in", "0", 1.0).add_resistor("R1", "in", "out", 1.0).add_capacitor("C1", "out", "0", 1.0);
    const std::size_t m = dc.b.pool().state_size(dc.b.graph());
    CircuitAdapter& d = dc.make([m](double) { return Eigen::VectorXd::Zero(static_cast<Eigen::Index>(m)); });
    EXPECT_TRUE(d.has_dynamic_sources);
    EXPECT_FALSE(d.sine_only_sources);
    // An overlay of the wrong length is refused, naming both lengths.
    CircuitAdapter& bad = dc.make([](double) { return Eigen::VectorXd::Zero(1); });
    bad.set_mask(dc.mask());
    EXPECT_EQ(message_of<std::invalid_argument>([&] { bad.b_vector(0.0); }),
              "NativeCircuitBuilderAdapter: b_extra_fn returned 1 entries but the circuit has 3 MNA unknowns");
}

TEST(CircuitAdapter, MasksResolutionAndRefusals) {
    Rig r;
    r.b.add_voltage_source("V1", "in", "0", 1.0)
        .add_switch("S1", "in", "out", 1e3, 1e-6)
        .add_resistor("R1", "out", "0", 1.0)
        .add_capacitor("C1", "out", "0", 1e-6);
    CircuitAdapter& a = r.make();
    EXPECT_EQ(message_of<std::runtime_error>([&] { a.n_state(); }), "NativeCircuitBuilderAdapter: current_mask not set");
    EXPECT_EQ(message_of<std::runtime_error>([&] { a.current_mask(); }),
              "NativeCircuitBuilderAdapter: current_mask not set. The scheduler should call set_mask() before any rhs / "
              "A_matrix / b_vector query.");
    EXPECT_EQ(message_of<std::invalid_argument>([&] { a.set_mask(SwitchStateMask(2)); }),
              "NativeCircuitBuilderAdapter::set_mask: mask width 2 does not match the circuit's switch count 1");
    a.set_mask(r.mask(1));
    a.n_state();
    a.set_mask(r.mask(1));
    a.rhs(0.0, Eigen::VectorXd::Zero(1));
    EXPECT_EQ(a.num_cached_masks(), 1u);
    a.set_mask(r.mask(0));
    EXPECT_NE(a.A_matrix()(0, 0), 0.0);
    EXPECT_EQ(a.num_cached_masks(), 2u);
    EXPECT_EQ(a.mode_id_of(r.mask(1)), 0u);
    EXPECT_EQ(a.mode_id_of(r.mask(0)), 1u);
    EXPECT_EQ(a.mode_id_of(r.mask(1)), 0u);
    EXPECT_THROW(a.rhs(0.0, Eigen::VectorXd::Zero(2)), std::invalid_argument);
    // A cache over another builder is refused.
    Rig other;
    other.b.add_voltage_source("V1", "in", "0", 1.0).add_resistor("R1", "in", "out", 1.0).add_capacitor("C1", "out", "0", 1.0);
    PwlStateSpaceCache foreign(other.b.graph(), other.b.pool());
    EXPECT_THROW(CircuitAdapter(r.b.graph(), r.b.pool(), foreign, {}), std::invalid_argument);
    // A circuit without dynamics fails on every query and caches nothing.
    Rig stat;
    stat.b.add_voltage_source("V1", "in", "0", 1.0).add_resistor("R1", "in", "0", 1.0);
    CircuitAdapter& s = stat.make();
    s.set_mask(stat.mask());
    for (int i = 0; i < 2; ++i) EXPECT_THROW(s.n_state(), std::runtime_error);
    EXPECT_EQ(s.num_cached_masks(), 0u);
}

TEST(CircuitAdapter, ParameterUpdatesDropStaleEntries) {
    Rig r;
    r.b.add_voltage_source("V1", "in", "0", 1.0).add_resistor("R1", "in", "out", 1e3).add_capacitor("C1", "out", "0", 1e-6);
    CircuitAdapter& a = r.make();
    a.set_mask(r.mask());
    EXPECT_NEAR(a.A_matrix()(0, 0), -1e3, 1e-9);
    r.b.pool().update_capacitor_C(r.b.pool().records.ids()[2], 2e-6);
    a.set_mask(r.mask());
    EXPECT_NEAR(a.A_matrix()(0, 0), -500.0, 1e-9);
}

TEST(MaskHash, SplitMixFinaliserChain) {
    dsed::SplitMixMaskHash h;
    // Width 0, no words: the first output of SplitMix64 seeded with 0.
    EXPECT_EQ(h(SwitchStateMask(0)), 0xe220a8397b1dcdafull);
    EXPECT_NE(h(SwitchStateMask(3)), h(SwitchStateMask(4)));
    SwitchStateMask a(130), b(130);
    b.set(129, true);
    EXPECT_NE(h(a), h(b));
}

// Series RLC driven by v_dc + a·sin(ωt + φ): exact propagation against the phasor steady state plus the
// homogeneous solution through the matrix exponential.
TEST(CircuitAdapter, SineDrivenRlcPropagatesExactly) {
    const double R = 2.0, L = 1e-3, C = 1e-6, vdc = 1.5, amp = 5.0, f = 3e3, ph = 0.4;
    Rig r;
    r.b.add_sine_voltage_source("V1", "in", "0", vdc, amp, f, ph)
        .add_resistor("R1", "in", "a", R)
        .add_inductor("L1", "a", "b", L)
        .add_capacitor("C1", "b", "0", C);
    CircuitAdapter& ad = r.make();
    ad.set_mask(r.mask());
    ASSERT_TRUE(ad.modal_available());
    Eigen::MatrixXd A(2, 2);
    A << 0, 1 / C, -1 / L, -R / L;
    const Eigen::Vector2d g(0, 1 / L);  // d(dx/dt)/d(v_source)
    const double w = 2 * M_PI * f;
    const Eigen::Matrix2cd Mw = std::complex<double>(0, w) * Eigen::Matrix2cd::Identity() - A.cast<std::complex<double>>();
    const Eigen::Vector2cd X = Mw.inverse() * g.cast<std::complex<double>>();
    auto xp = [&](double t) -> Eigen::Vector2d {
        const Eigen::Vector2d dc = -A.inverse() * g * vdc;
        return dc + (X * amp * std::exp(std::complex<double>(0, w * t + ph))).imag();
    };
    const Eigen::Vector2d x0(0.3, -0.01);
    const double t0 = 2.1e-4;
    for (double dt : {1e-8, 1e-6, 5e-5, 1e-3}) {
        const Eigen::VectorXd y = ad.propagate_analytic(t0, x0, dt);
        const Eigen::Vector2d ref = xp(t0 + dt) + (A * dt).exp() * (x0 - xp(t0));
        EXPECT_LT((y - ref).cwiseAbs().maxCoeff(), 1e-10 * ref.cwiseAbs().maxCoeff()) << dt;
    }
}

TEST(NativePed, RcChargingTakesExactSteps) {
    Rig r;
    r.b.add_voltage_source("V1", "in", "0", 10.0).add_resistor("R1", "in", "out", 1e3).add_capacitor("C1", "out", "0", 1e-6);
    CircuitAdapter& ad = r.make();
    NativePed sim(ad, constant_source(r));
    sim.dt_max = 1e-4;
    const auto res = sim.run(Eigen::VectorXd::Zero(1), 5e-3);
    EXPECT_EQ(res.n_reject, 0u);
    EXPECT_LE(res.n_accept, 501u);  // steps of 0.1·dt_max without an edge oracle
    for (std::size_t i = 0; i < res.num_samples(); ++i)
        EXPECT_NEAR(res.state(i)[0], 10.0 * (1 - std::exp(-res.times[i] / 1e-3)), 1e-12);
}

// Half-wave rectifier: sine source, diode to a resistive load, and an RC on the source for dynamics. Off, the
// diode's voltage is vs·G/(G + g_off), so it turns on at vs = V_th·(G + g_off)/G; on, it is a plain conductance
// and turns off where vs falls through zero.
// Steps without a gate edge end on the poll grid (every 0.1·dt_max from 0), so dt_max sets where a step ends
// against the turn-offs at 10 ms and 30 ms: a turn-off must be placed where the voltage falls through zero wherever
// the step boundaries fall, not where it leaves the diode's hold band (1e-7 V of diode voltage, about 0.3 us of
// the sine here).
TEST(NativePed, RectifierDiodeEventsAtTheAnalyticTimes) {
    struct Row {
        const char* what;
        double dt_max;
    };
    const Row rows[] = {
        {"a step ends on the turn-off (to rounding)", 1e-4},
        {"the turn-off falls mid-step", 1.3e-4},
        {"a step ends 0.1 us before the turn-off, inside the band", 10 * 0.0099999 / 770},
        {"a step ends 0.1 us after the turn-off, inside the band", 10 * 0.0100001 / 770},
    };
    const double A = 10.0, f = 50.0, Rl = 100.0, Vth = 0.7, g_on = 100.0, g_off = 1e-9;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        Rig r;
        r.b.add_sine_voltage_source("V1", "in", "0", 0.0, A, f, 0.0)
            .add_diode("D1", "in", "out", g_on, g_off, Vth)
            .add_resistor("RL", "out", "0", Rl)
            .add_resistor("R2", "in", "c", 1e3)
            .add_capacitor("C2", "c", "0", 1e-6);
        CircuitAdapter& ad = r.make();
        NativePed sim(ad, constant_source(r));
        dsed::install_diode_tracking(sim, ad);
        sim.dt_max = row.dt_max;
        sim.enable_event_projection = true;
        const auto res = sim.run(Eigen::VectorXd::Zero(1), 0.05);
        const double G = 1.0 / Rl, w = 2 * M_PI * f;
        const double t_on = std::asin(Vth * (G + g_off) / (G * A)) / w;
        ASSERT_EQ(res.event_log.size(), 5u);  // on, off, on, off, on in 2.5 periods
        for (std::size_t k = 0; k < res.event_log.size(); ++k) {
            const auto& e = res.event_log[k];
            const double period = std::floor(k / 2.0) / f;
            if (k % 2 == 0) {
                EXPECT_EQ(e.name, "D1 (branch #1) turns ON");
                EXPECT_EQ(e.predicate_type, 1);
                EXPECT_NEAR(e.t, period + t_on, 1e-9) << k;
                EXPECT_TRUE(e.new_mask.get(0));
            } else {
                EXPECT_EQ(e.name, "D1 (branch #1) turns OFF");
                EXPECT_EQ(e.predicate_type, 2);
                EXPECT_NEAR(e.t, period + 0.5 / f, 1e-9) << k;
                EXPECT_FALSE(e.new_mask.get(0));
            }
        }
        EXPECT_EQ(res.n_reject, 0u);  // sine-only: every step exact
    }
}

// ---- Buck converter against its exact periodic steady state ---------------------------------------------------

struct BuckRig : Rig {
    static constexpr double Vin = 48.0, T = 1e-5, duty = 0.25;
    BuckRig(double L, double R, double g_diode = 10.0) {
        b.add_voltage_source("V1", "in", "0", Vin)
            .add_switch("S1", "in", "sw", 1e5, 1e-9)
            .add_diode("D1", "0", "sw", g_diode, 1e-9, 0.7)
            .add_inductor("L1", "sw", "out", L)
            .add_capacitor("C1", "out", "0", 100e-6)
            .add_resistor("RL", "out", "0", R);
        make();
    }
    // [Φ c] of a mode over dt: x(dt) = Φ·x + c.
    std::pair<Eigen::MatrixXd, Eigen::VectorXd> flow(std::uint64_t bits, double dt) {
        adapter->set_mask(mask(bits));
        const Eigen::MatrixXd A = adapter->A_matrix();
        const Eigen::VectorXd bb = adapter->b_vector(0.0);
        const Eigen::Index n = A.rows();
        Eigen::MatrixXd M = Eigen::MatrixXd::Zero(n + 1, n + 1);
        M.topLeftCorner(n, n) = A * dt;
        M.block(0, n, n, 1) = bb * dt;
        const Eigen::MatrixXd E = M.exp();
        return {E.topLeftCorner(n, n), E.block(0, n, n, 1)};
    }
    // Periodic state at the start of a period through the listed (mask, duration) intervals.
    Eigen::VectorXd periodic(const std::vector<std::pair<std::uint64_t, double>>& intervals) {
        Eigen::MatrixXd P;
        Eigen::VectorXd c;
        for (const auto& [bits, dt] : intervals) {
            auto [Phi, ci] = flow(bits, dt);
            if (P.size() == 0) {
                P = Phi;
                c = ci;
            } else {
                P = Phi * P;
                c = Phi * c + ci;
            }
        }
        const Eigen::Index n = P.rows();
        return (Eigen::MatrixXd::Identity(n, n) - P).lu().solve(c);
    }
    dsed::PedRunResult<SwitchStateMask> run(const Eigen::VectorXd& x0, double t_end, bool projection) {
        NativePed sim(*adapter, pwm_source(2, T, duty));
        dsed::install_diode_tracking(sim, *adapter);
        sim.enable_event_projection = projection;
        return sim.run(x0, t_end);
    }
};

void expect_periodic(const dsed::PedRunResult<SwitchStateMask>& res, const Eigen::VectorXd& xs, double T, double rel) {
    int checked = 0;
    for (std::size_t i = 0; i < res.num_samples(); ++i) {
        const double k = res.times[i] / T;
        if (res.times[i] == 0.0 || std::abs(k - std::round(k)) > 1e-9) continue;
        EXPECT_LT((res.state(i) - xs).cwiseAbs().maxCoeff(), rel * xs.cwiseAbs().maxCoeff()) << res.times[i];
        ++checked;
    }
    EXPECT_GE(checked, 10);
}

TEST(NativePed, BuckContinuousConductionStaysOnItsPeriodicOrbit) {
    BuckRig r(100e-6, 5.0);
    const Eigen::VectorXd xs = r.periodic({{0b01, BuckRig::duty * BuckRig::T}, {0b10, (1 - BuckRig::duty) * BuckRig::T}});
    const auto res = r.run(xs, 20 * BuckRig::T, true);
    expect_periodic(res, xs, BuckRig::T, 1e-6);
    // Every gate edge is in the log: 39 switch edges, each followed at once by the diode settling.
    int gate = 0;
    for (const auto& e : res.event_log) gate += e.predicate_type == 0;
    EXPECT_EQ(gate, 39);
}

TEST(NativePed, BuckDiscontinuousConductionAgainstTheExactOrbit) {
    BuckRig r(10e-6, 50.0, 1e5);
    const double T = BuckRig::T, DT = BuckRig::duty * T;
    // The diode's conduction time t2 ends where its voltage (and current) reaches zero on the periodic orbit.
    auto v_end = [&](double t2) {
        const Eigen::VectorXd xs = r.periodic({{0b01, DT}, {0b10, t2}, {0b00, T - DT - t2}});
        auto [P1, c1] = r.flow(0b01, DT);
        auto [P2, c2] = r.flow(0b10, t2);
        const Eigen::VectorXd x = P2 * (P1 * xs + c1) + c2;
        r.adapter->set_mask(r.mask(0b10));
        return std::make_pair(r.adapter->node_voltage_difference(-1, r.b.node_id_of("sw"), DT + t2, x), xs);
    };
    double lo = 1e-8, hi = T - DT - 1e-8;
    ASSERT_LT(v_end(hi).first, 0.0);
    for (int i = 0; i < 200 && hi - lo > 1e-16; ++i) {
        const double mid = 0.5 * (lo + hi);
        (v_end(mid).first > 0 ? lo : hi) = mid;
    }
    const Eigen::VectorXd xs = v_end(lo).second;
    const auto res = r.run(xs, 20 * T, true);
    expect_periodic(res, xs, T, 1e-5);
    // One located turn-off per period, each staying off: the projection removes the residual current that the
    // idle mode's off conductances would read as forward bias.
    int offs = 0;
    for (const auto& e : res.event_log) {
        if (e.name != "D1 (branch #2) turns OFF") continue;
        ++offs;
        EXPECT_FALSE(e.new_mask.get(1)) << e.t;
    }
    EXPECT_EQ(offs, 20);
}

// An inductor whose switch opens: the new mode's pole L·g_off is far below dt_max. Without projection the
// inductor current is driven through the off conductance (hundreds of megavolts at the switch node); with it the
// state lands on the slow manifold at once.
TEST(NativePed, ProjectionRemovesTheSpikeOfAFastNewMode) {
    auto peak = [](bool projection) {
        Rig r;
        r.b.add_voltage_source("V1", "in", "0", 10.0)
            .add_switch("S1", "in", "sw", 1e3, 1e-9)
            .add_inductor("L1", "sw", "out", 1e-3)
            .add_resistor("R1", "out", "0", 10.0);
        CircuitAdapter& ad = r.make();
        NativePed sim(ad, pwm_source(1, 1e-4, 0.5));
        sim.enable_event_projection = projection;
        const auto res = sim.run(Eigen::VectorXd::Zero(1), 2e-4);
        const Eigen::MatrixXd full = ad.build_states_full(res);
        return full.col(r.b.node_id_of("sw")).cwiseAbs().maxCoeff();
    };
    EXPECT_GT(peak(false), 1e6);
    EXPECT_LT(peak(true), 10.0 + 1e-6);
}

// Rectifier at radio frequency: every half period is a commutation, so the diode exceeds the guard's 32
// commutations per dt_max/100 window from some frequency on.
TEST(NativePed, ChatterGuardCountsCommutationsPerWindow) {
    auto run = [](double f) {
        Rig r;
        r.b.add_sine_voltage_source("V1", "in", "0", 0.0, 10.0, f, 0.0)
            .add_diode("D1", "in", "out", 100.0, 1e-9, 0.7)
            .add_resistor("RL", "out", "0", 100.0)
            .add_resistor("R2", "in", "c", 1e3)
            .add_capacitor("C2", "c", "0", 1e-9);
        CircuitAdapter& ad = r.make();
        NativePed sim(ad, constant_source(r));
        dsed::install_diode_tracking(sim, ad);
        sim.dt_max = 1e-4;  // window 1 µs
        return sim.run(Eigen::VectorXd::Zero(1), 3e-6).n_events;
    };
    EXPECT_GT(run(16e6), 90u);  // exactly 32 in the first window, then it restarts
    const std::string m = message_of<std::runtime_error>([&] { run(16.5e6); });
    EXPECT_EQ(m.rfind("PEDSimulator: D1 (branch #1) is chattering at t = 9.70372725e-07 \xE2\x80\x94 it commutated 32 "
                      "times inside 1.000e-06 s, which is a zero-current oscillation",
                      0),
              0u)
        << m;
}

// A diode with a negative threshold held at -0.3 V by a source: off, it is past its threshold and turns on; on, it
// carries reverse current and turns off. No state agrees with the voltage it produces, whatever the hold band.
// The message lists every tracked diode, also the one (D2) that never changes.
TEST(NativePed, DiodesThatNeverSettleFailListingEveryDiode) {
    Rig r;
    r.b.add_voltage_source("V1", "in", "0", 1.0)
        .add_resistor("R1", "in", "a", 1e3)
        .add_capacitor("C1", "a", "0", 1e-6)
        .add_voltage_source("V2", "m", "0", 0.3)
        .add_diode("D1", "0", "m", 1.0, 1e-9, -0.5)
        .add_diode("D2", "0", "a", 1.0, 1e-9, 0.0);
    CircuitAdapter& ad = r.make();
    NativePed sim(ad, constant_source(r));
    dsed::install_diode_tracking(sim, ad);
    const std::string m = message_of<std::runtime_error>([&] { sim.run(Eigen::VectorXd::Zero(1), 1e-3); });
    EXPECT_EQ(m.rfind("PEDSimulator: diode configuration did not settle after 64 rounds at t = 0 (diodes: D1 "
                      "(branch #4), D2 (branch #5)) \xE2\x80\x94 each decision undoes another",
                      0),
              0u)
        << m;
    EXPECT_NE(m.find("Give the diodes V_th >= 0"), std::string::npos) << m;
}

}  // namespace
