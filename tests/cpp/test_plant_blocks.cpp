// Machine, observer, switchgear and thermal blocks: their step equations, the parameters the adders refuse, and
// the two observers converging on synthetic machine signals.
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <functional>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "control/blockchain.hpp"
#include "control/motors.hpp"
#include "control/observers.hpp"
#include "control/switchgear.hpp"
#include "control/thermal.hpp"

namespace {

using blockchain::BlockChain;
using blockchain::InputRef;

constexpr double kPi = 3.141592653589793;
constexpr double kTwoPi = 6.283185307179586;
constexpr double kInf = std::numeric_limits<double>::infinity();

motors::Mechanical shaft(double J, double B = 0.0, double T_load = 0.0) {
    motors::Mechanical m;
    m.J = J;
    m.B = B;
    m.T_load = T_load;
    return m;
}

// Feeds the chain's observer `n` times with state x and step dt, starting at t0.
void run(BlockChain& chain, const Eigen::VectorXd& x, double dt, int n, double t0 = 0.0) {
    for (int k = 0; k < n; ++k) chain.observe(t0 + k * dt, dt, x);
}

TEST(Motors, DcMotorWithoutStateStillTurnsItsShaft) {
    BlockChain chain;
    auto mech = shaft(0.5, 0.0, -1.0);  // a negative load torque drives the shaft
    motors::add_dc_motor_to_chain(chain, mech, 1.0, 1e-3, 0.2, 0.3, 0, 7, "w", "th");
    // The steps are called directly rather than through observe, so the context's b_extra pointer
    // is pointed at the chain's own vector here.
    chain.ctx.b_extra = &chain.b_extra;
    // The expectations below match one step of 0.1 s only, so this first pass, at the context's
    // initial dt, must leave the shaft at rest.
    for (auto& step : chain.steps) step(chain.ctx);  // x absent
    chain.ctx.dt = 0.1;
    chain.steps[0](chain.ctx);
    EXPECT_DOUBLE_EQ(chain.get_channel("w"), 0.1 * 1.0 / 0.5);
    EXPECT_DOUBLE_EQ(chain.get_channel("th"), 0.2 * 0.1);
    EXPECT_DOUBLE_EQ(chain.b_extra.at(7), -0.2 * 0.2);
    EXPECT_EQ(mech.omega, 0.0);  // the caller's record is copied, not changed
}

// Armature current comes from state index 1 and the back-EMF goes to row 0. With B = 0.5 acting on
// a speed that starts at 0, one step of 0.01 s gives omega = 0.01·0.4·5/2 = 0.01 rad/s.
TEST(Motors, DcMotorTorqueFromArmatureCurrent) {
    BlockChain chain;
    motors::add_dc_motor_to_chain(chain, shaft(2.0, 0.5), 1.0, 1e-3, 0.1, 0.4, 1, 0, "w", "th");
    Eigen::VectorXd x(2);
    x << 0.0, 5.0;
    chain.observe(0.0, 0.01, x);
    // omega = dt·(Kt·i − B·0)/J
    EXPECT_DOUBLE_EQ(chain.get_channel("w"), 0.01 * 0.4 * 5.0 / 2.0);
    // Two resets in a row must leave the same state as one. A zero current then gives exactly zero
    // speed, which shows the earlier speed was cleared.
    chain.reset();
    chain.reset();
    chain.observe(0.0, 0.01, Eigen::VectorXd::Zero(2));
    EXPECT_EQ(chain.get_channel("w"), 0.0);
}

// With no friction or load, the torque is recovered from one step's speed change as J·(omega −
// omega0)/dt. It must equal 1.5·p·psi·Iq = 1.5·3·0.08·10 = 3.6 N·m, both from rest and from 50
// rad/s.
TEST(Motors, PmsmTorqueIsOneAndAHalfPPsiIq) {
    const double p = 3, psi = 0.08, Iq = 10.0, J = 0.01, dt = 1e-5;
    for (const double omega0 : {0.0, 50.0}) {
        BlockChain chain;
        auto mech = shaft(J);
        mech.omega = omega0;
        mech.theta = 0.37;
        motors::add_three_phase_motor_to_chain(chain, mech, 0.1, 1e-3, psi, 3, motors::ThreePhaseBemfShape::Sinusoidal,
                                               {0, 1, 2}, {3, 4, 5}, "w", "th");
        // Electrical angle is pole pairs times the mechanical angle: 3·0.37 = 1.11 rad.
        const double th_e = p * mech.theta;
        Eigen::VectorXd x(6);
        for (int k = 0; k < 3; ++k) x[k] = -Iq * std::sin(th_e - k * kTwoPi / 3);  // q-axis current
        x.tail(3).setZero();
        chain.observe(0.0, dt, x);
        // The relative tolerance of 1e-9 leaves room only for rounding in the speed difference.
        const double T = (chain.get_channel("w") - omega0) * J / dt;
        EXPECT_NEAR(T, 1.5 * p * psi * Iq, 1e-9 * 1.5 * p * psi * Iq) << omega0;
        // Back-EMF from the speed and angle before the step: −(e_k · p·psi·omega).
        EXPECT_NEAR(chain.b_extra.at(3), std::sin(th_e) * p * psi * omega0, 1e-12);
    }
}

// With psi = 1 and one pole pair, b_extra divided by omega = 10 leaves the back-EMF shape value
// for phase 0. At pi/2 both shapes give -1. At pi/12 the trapezoid gives -2·sin(pi/12) ≈ -0.518,
// while the sinusoid gives -sin(pi/12) ≈ -0.259.
TEST(Motors, BldcTrapezoidClampsAndShapesDiffer) {
    for (const double th_e : {kPi / 2, kPi / 12}) {
        BlockChain pmsm, bldc;
        auto mech = shaft(1.0);
        mech.omega = 10.0;
        mech.theta = th_e;  // one pole pair
        motors::add_three_phase_motor_to_chain(pmsm, mech, 1, 1, 1.0, 1, motors::ThreePhaseBemfShape::Sinusoidal,
                                               {0, 1, 2}, {0, 1, 2}, "w", "th");
        motors::add_three_phase_motor_to_chain(bldc, mech, 1, 1, 1.0, 1, motors::ThreePhaseBemfShape::Trapezoidal,
                                               {0, 1, 2}, {0, 1, 2}, "w", "th");
        const Eigen::VectorXd x = Eigen::VectorXd::Zero(3);
        pmsm.observe(0.0, 1e-6, x);
        bldc.observe(0.0, 1e-6, x);
        const double e0 = -bldc.b_extra.at(0) / 10.0;
        EXPECT_NEAR(e0, th_e == kPi / 2 ? -1.0 : -2.0 * std::sin(kPi / 12), 1e-12);
        EXPECT_NEAR(-pmsm.b_extra.at(0) / 10.0, -std::sin(th_e), 1e-12);
    }
    // Built from a shaft at rest and stepped without any state: the block must write neither
    // channels nor b_extra entries.
    BlockChain none;
    motors::add_three_phase_motor_to_chain(none, shaft(1.0), 1, 1, 1.0, 1, motors::ThreePhaseBemfShape::Sinusoidal,
                                           {0, 1, 2}, {0, 1, 2}, "w", "th");
    none.ctx.b_extra = &none.b_extra;
    none.steps[0](none.ctx);  // no state: nothing at all
    EXPECT_TRUE(none.ctx.channels.empty());
    EXPECT_TRUE(none.b_extra.empty());
}

// The three phase currents 10, -5, -5 put the whole current on the alpha axis. The parameters are
// rotor R_r = 0.4, L_r = 0.05 and Lm = 0.048.
TEST(Motors, InductionMotorSlipAndReset) {
    BlockChain chain;
    motors::add_induction_motor_to_chain(chain, shaft(0.1), 0.5, 0.05, 0.4, 0.05, 0.048, 2, {0, 1, 2}, {3, 4, 5}, "w",
                                         "th", "pa", "pb", "T", "slip");
    Eigen::VectorXd x = Eigen::VectorXd::Zero(6);
    x[0] = 10.0;
    x[1] = -5.0;
    x[2] = -5.0;
    run(chain, x, 1e-4, 50);
    // Flux and current both lie on the alpha axis, so the torque stays zero. The rotor never
    // moves, and the slip reads exactly 1.
    EXPECT_EQ(chain.get_channel("slip"), 1.0);  // at standstill (no torque from a stationary flux aligned with i)
    EXPECT_GT(chain.get_channel("pa"), 0.0);
    // Flux follows Lm·i_alpha with the rotor time constant: after 50 steps of 1e-4, well on its way.
    const double tau_r = 0.05 / 0.4;
    // The expected value is a per-step lag of 1e-4/0.125 = 8e-4 toward Lm·i_alpha = 0.48 Wb. After
    // 50 steps this gives about 0.48·0.039 ≈ 0.0188 Wb.
    EXPECT_NEAR(chain.get_channel("pa"), 0.048 * 10.0 * (1 - std::pow(1 - 1e-4 / tau_r, 50)), 1e-9);
    // Right after reset, and again after a zero-current step, the flux and speed read exactly 0.
    chain.reset();
    EXPECT_EQ(chain.get_channel("pa"), 0.0);
    chain.observe(0.0, 1e-4, Eigen::VectorXd::Zero(6));
    EXPECT_EQ(chain.get_channel("pa"), 0.0);
    EXPECT_EQ(chain.get_channel("w"), 0.0);
}

// Each adder must throw invalid_argument naming the offending parameter and its "_to_chain ("
// function. It must also add nothing to the chain, so a refused block never leaves a partial entry
// behind.
TEST(Motors, AddersRefuseParametersThatBreakTheModel) {
    struct Case {
        std::string what;
        std::function<void(BlockChain&)> add;
    };
    const Case cases[] = {
        {"inertia J", [](BlockChain& c) { motors::add_dc_motor_to_chain(c, shaft(0.0), 1, 1, 1, 1, 0, 0, "w", "t"); }},
        {"inertia J", [](BlockChain& c) { motors::add_dc_motor_to_chain(c, shaft(kInf), 1, 1, 1, 1, 0, 0, "w", "t"); }},
        {"friction B", [](BlockChain& c) { motors::add_dc_motor_to_chain(c, shaft(1, -1), 1, 1, 1, 1, 0, 0, "w", "t"); }},
        {"R_a", [](BlockChain& c) { motors::add_dc_motor_to_chain(c, shaft(1), NAN, 1, 1, 1, 0, 0, "w", "t"); }},
        {"L_a", [](BlockChain& c) { motors::add_dc_motor_to_chain(c, shaft(1), 0, -kInf, 1, 1, 0, 0, "w", "t"); }},
        {"Ke", [](BlockChain& c) { motors::add_dc_motor_to_chain(c, shaft(1), 1, 1, NAN, 1, 0, 0, "w", "t"); }},
        {"R_s",
         [](BlockChain& c) {
             motors::add_three_phase_motor_to_chain(c, shaft(1), kInf, 1, 1, 1, motors::ThreePhaseBemfShape::Sinusoidal,
                                                    {0, 1, 2}, {0, 1, 2}, "w", "t");
         }},
        {"pole_pairs",
         [](BlockChain& c) {
             motors::add_three_phase_motor_to_chain(c, shaft(1), 1, 1, 1, 0, motors::ThreePhaseBemfShape::Trapezoidal,
                                                    {0, 1, 2}, {0, 1, 2}, "w", "t");
         }},
        {"rotor inductance L_r",
         [](BlockChain& c) {
             motors::add_induction_motor_to_chain(c, shaft(1), 1, 1, 1, 0, 1, 1, {0, 1, 2}, {0, 1, 2}, "w", "t", "", "",
                                                  "", "");
         }},
        // The observer reads Ls: a magnetising inductance at or beyond the geometric mean of the self-inductances
        // leaves no leakage to divide by. (The motor block never reads L_s; see the next test.)
        {"Lm^2=0.25 must be < Ls*Lr=0.25",
         [](BlockChain& c) {
             // Equal Ls, Lr and Lm of 0.5 make Lm² equal to Ls·Lr. Equality is refused, not only
             // excess.
             observers::FluxMRASObserverParams p;
             p.Rs = 1;
             p.Ls = p.Lr = p.Lm = 0.5;
             observers::add_flux_mras_observer_to_chain(c, p, "a", "b", "c", "d", "e", "", "", "", "");
         }},
        {"Rs",
         [](BlockChain& c) {
             observers::SlidingModeObserverParams p;
             p.Rs = -0.1;
             p.Ls = 1;
             observers::add_sliding_mode_observer_to_chain(c, p, "a", "b", "c", "d", "e", "f", "", "", "");
         }},
        {"rotor resistance R_r",
         [](BlockChain& c) {
             motors::add_induction_motor_to_chain(c, shaft(1), 1, 1, -0.1, 1, 1, 1, {0, 1, 2}, {0, 1, 2}, "w", "t", "",
                                                  "", "", "");
         }},
        {"epsilon",
         [](BlockChain& c) {
             observers::SlidingModeObserverParams p;
             p.Rs = 1;
             p.Ls = 1;
             p.epsilon = 0;
             observers::add_sliding_mode_observer_to_chain(c, p, "a", "b", "c", "d", "e", "f", "", "", "");
         }},
        {"Ls",
         [](BlockChain& c) {
             observers::SlidingModeObserverParams p;
             p.Rs = 1;
             // Ls left unset is refused, so its default does not pass the check.
             observers::add_sliding_mode_observer_to_chain(c, p, "a", "b", "c", "d", "e", "f", "", "", "");
         }},
        {"Lm",
         [](BlockChain& c) {
             observers::FluxMRASObserverParams p;
             p.Rs = p.Ls = p.Lr = 1;
             // Lm left unset is refused for the MRAS observer.
             observers::add_flux_mras_observer_to_chain(c, p, "a", "b", "c", "d", "e", "", "", "", "");
         }},
        {"i_holding",
         [](BlockChain& c) { switchgear::add_thyristor_to_chain(c, InputRef::time(), InputRef::time(), "o", NAN); }},
        {"i2t_threshold",
         [](BlockChain& c) { switchgear::add_fuse_to_chain(c, InputRef::time(), NAN, "o", true); }},
        {"R_ohm",
         [](BlockChain& c) { thermal::add_resistive_power_injection_to_chain(c, -1.0, InputRef::time(), 0, ""); }},
    };
    // The chain is checked after each case, whether or not the adder threw, so a case that is
    // wrongly accepted also fails the size check.
    for (const auto& c : cases) {
        BlockChain chain;
        try {
            c.add(chain);
            ADD_FAILURE() << c.what << " accepted";
        } catch (const std::invalid_argument& e) {
            EXPECT_NE(std::string(e.what()).find(c.what), std::string::npos) << e.what();
            EXPECT_NE(std::string(e.what()).find("_to_chain ("), std::string::npos) << e.what();
        }
        EXPECT_EQ(chain.size(), 0u) << c.what;
    }
    BlockChain chain;
    try {
        // This adder is expected to throw runtime_error, not invalid_argument, with a message
        // starting "add_hysteretic_inductor_to_chain: removed.", and to add nothing.
        motors::add_hysteretic_inductor_to_chain(chain);
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()).rfind("add_hysteretic_inductor_to_chain: removed.", 0), 0u);
    }
    EXPECT_EQ(chain.size(), 0u);
}

// The same machine is run with R, L = (1, 1e-3), (0, 0) and (-2, -1e-3). Speed and angle must
// match bit for bit, which holds only if these values never enter the block's arithmetic.
TEST(Motors, WindingValuesTheCircuitCarriesTakeAnyFiniteValue) {
    // R_a, L_a and the stator's R_s and L_s are circuit elements the block only keeps: zero or negative values are
    // accepted and change nothing in what the block computes.
    using Add = std::function<void(BlockChain&, double R, double L)>;
    const std::pair<const char*, Add> machines[] = {
        {"DC motor",
         [](BlockChain& c, double R, double L) {
             motors::add_dc_motor_to_chain(c, shaft(0.1), R, L, 0.1, 0.1, 0, 3, "w", "t");
         }},
        {"PMSM",
         [](BlockChain& c, double R, double L) {
             motors::add_three_phase_motor_to_chain(c, shaft(0.1), R, L, 0.1, 2,
                                                    motors::ThreePhaseBemfShape::Sinusoidal, {0, 1, 2}, {3, 4, 5}, "w",
                                                    "t");
         }},
        // L_s below L_m^2/L_r too: callers pass the leakage sigma·L_s that the circuit carries.
        {"induction motor",
         [](BlockChain& c, double R, double L) {
             // L_s here is 5·L, which gives 5e-3 in the reference run. That is already below
             // Lm²/L_r = 0.046.
             motors::add_induction_motor_to_chain(c, shaft(0.1), R, 5.0 * L, 0.4, 0.05, 0.048, 2, {0, 1, 2},
                                                  {3, 4, 5}, "w", "t", "", "", "T", "");
         }},
    };
    Eigen::VectorXd x(6);
    x << 10.0, -4.0, -6.0, 0.0, 0.0, 0.0;
    for (const auto& [name, add] : machines) {
        BlockChain ref;
        add(ref, 1.0, 1e-3);
        run(ref, x, 1e-4, 20);
        // Equality on a zero speed would prove nothing, so each run must also show a nonzero
        // speed.
        for (const auto& [R, L] : {std::pair{0.0, 0.0}, std::pair{-2.0, -1e-3}}) {
            BlockChain c;
            add(c, R, L);
            ASSERT_EQ(c.size(), 1u) << name;
            run(c, x, 1e-4, 20);
            EXPECT_EQ(c.get_channel("w"), ref.get_channel("w")) << name << " R=" << R;
            EXPECT_EQ(c.get_channel("t"), ref.get_channel("t")) << name << " R=" << R;
            EXPECT_NE(c.get_channel("w"), 0.0) << name;
        }
    }
    // A lossless stator is a model the observers can run: Rs = 0 is accepted, and the estimates stay finite.
    BlockChain obs;
    observers::SlidingModeObserverParams smo;
    smo.Ls = 1e-3;
    observers::add_sliding_mode_observer_to_chain(obs, smo, "va", "vb", "ia", "ib", "th", "w", "", "", "");
    observers::FluxMRASObserverParams mras;
    mras.Ls = mras.Lr = 0.05;
    mras.Lm = 0.048;
    observers::add_flux_mras_observer_to_chain(obs, mras, "va", "vb", "ia", "ib", "wm", "", "", "", "");
    ASSERT_EQ(obs.size(), 2u);
    obs.set_channel("va", 10.0);
    obs.set_channel("ia", 1.0);
    run(obs, x, 1e-4, 50);
    EXPECT_TRUE(std::isfinite(obs.get_channel("w")));
    EXPECT_TRUE(std::isfinite(obs.get_channel("wm")));
}

// With no input channels, the sliding-mode observer runs at f_init_hz: w = 2π·60 ≈ 377 rad/s.
// Three steps of 1e-4 advance th by about 0.113 rad, and the "low" flag reads 1.
TEST(Observers, SlidingModeObserverFreeRunsWithoutInputs) {
    BlockChain chain;
    observers::SlidingModeObserverParams p;
    p.Rs = 0.5;
    p.Ls = 1e-3;
    p.f_init_hz = 60.0;
    observers::add_sliding_mode_observer_to_chain(chain, p, "va", "vb", "ia", "ib", "th", "w", "", "", "low");
    run(chain, Eigen::VectorXd::Zero(1), 1e-4, 3);
    EXPECT_DOUBLE_EQ(chain.get_channel("w"), kTwoPi * 60.0);
    EXPECT_NEAR(chain.get_channel("th"), 3 * 1e-4 * kTwoPi * 60.0, 1e-12);
    EXPECT_EQ(chain.get_channel("low"), 1.0);
    // The observer reads its inputs without creating them: "va" is still absent after three steps.
    EXPECT_EQ(chain.ctx.channels.count("va"), 0u);
    chain.reset();
    // Reset returns the speed to the initial frequency, 2π·60 = 120π.
    run(chain, Eigen::VectorXd::Zero(1), 1e-4, 1);
    EXPECT_DOUBLE_EQ(chain.get_channel("w"), 120.0 * kPi);
}

// Voltages follow the stator equation v = Rs·i + Ls·di/dt + e, with the analytic derivative of the
// current. 50000 steps of 1e-5 s cover 0.5 s, thirty electrical periods, after which the speed
// must be within 2 %.
TEST(Observers, SlidingModeObserverTracksASyntheticPmsm) {
    // Stator signals of a PMSM at 60 Hz electrical: e = we·psi·(−sin th, cos th), i leading by a fixed angle.
    const double Rs = 0.5, Ls = 1e-3, psi = 0.05, we = kTwoPi * 60.0, I = 5.0, dt = 1e-5;
    BlockChain chain;
    observers::SlidingModeObserverParams p;
    p.Rs = Rs;
    p.Ls = Ls;
    observers::add_sliding_mode_observer_to_chain(chain, p, "va", "vb", "ia", "ib", "th", "w", "", "", "");
    const Eigen::VectorXd x = Eigen::VectorXd::Zero(1);
    for (int k = 0; k < 50000; ++k) {
        const double t = k * dt, th = we * t;
        const double ia = -I * std::sin(th), ib = I * std::cos(th);
        const double dia = -I * we * std::cos(th), dib = -I * we * std::sin(th);
        chain.set_channel("ia", ia);
        chain.set_channel("ib", ib);
        chain.set_channel("va", Rs * ia + Ls * dia - we * psi * std::sin(th));
        chain.set_channel("vb", Rs * ib + Ls * dib + we * psi * std::cos(th));
        chain.observe(t, dt, x);
    }
    EXPECT_NEAR(chain.get_channel("w"), we, 0.02 * we);
}

TEST(Observers, FluxMrasTracksASyntheticInductionMachine) {
    // Steady state of the rotor-flux model at 50 Hz with 2 Hz slip, as phasors.
    const double Rs = 0.5, Ls = 0.05, Lr = 0.05, Lm = 0.048, Rr = 0.4;
    // The rotor runs at the synchronous speed less the slip: we = 2π·48 ≈ 301.6 rad/s.
    const double ws = kTwoPi * 50.0, wslip = kTwoPi * 2.0, we = ws - wslip, dt = 1e-5;
    // a = Rr/Lr = 8 s⁻¹ is the inverse rotor time constant. sigma_ls = 0.05 − 0.048²/0.05 =
    // 0.00392 H is the leakage inductance.
    const double a = Rr / Lr, sigma_ls = Ls - Lm * Lm / Lr;
    using C = std::complex<double>;
    const C I(8.0, 0.0);
    // Steady rotor flux in the synchronous frame, from dpsi/dt = a·(Lm·i − psi) − j·wslip·psi set
    // to zero.
    const C psi = Lm * a * I / C(a, wslip);
    // Stator voltage phasor: the leakage drop plus the voltage induced by the rotor flux rotating
    // at ws.
    const C V = (Rs + C(0, ws) * sigma_ls) * I + (Lm / Lr) * C(0, ws) * psi;
    BlockChain chain;
    observers::FluxMRASObserverParams p;
    p.Rs = Rs;
    p.Ls = Ls;
    p.Lr = Lr;
    p.Lm = Lm;
    p.Rr = Rr;
    observers::add_flux_mras_observer_to_chain(chain, p, "va", "vb", "ia", "ib", "w", "", "", "pr_a", "");
    const Eigen::VectorXd x = Eigen::VectorXd::Zero(1);
    // The phasors are rotated by ws·t to give alpha/beta signals. 300000 steps of 1e-5 s make 3 s,
    // time for the adaptation to settle within 2 %.
    for (int k = 0; k < 300000; ++k) {
        const double t = k * dt;
        const C rot = std::polar(1.0, ws * t);
        chain.set_channel("ia", (I * rot).real());
        chain.set_channel("ib", (I * rot).imag());
        chain.set_channel("va", (V * rot).real());
        chain.set_channel("vb", (V * rot).imag());
        chain.observe(t, dt, x);
    }
    EXPECT_NEAR(chain.get_channel("w"), we, 0.02 * we);
}

// With va = 1 and ib = 1, two steps of 1e-4 build fluxes far below the 1 Wb floor. The normalised
// run must keep w exactly 0, while the raw error already moves it.
TEST(Observers, MrasNormalisationWaitsForFlux) {
    // Small fluxes under a floor of 1 Wb: the normalised error is forced to 0, the raw one drives the estimate.
    for (const bool normalise : {true, false}) {
        BlockChain chain;
        observers::FluxMRASObserverParams p;
        p.Rs = 1;
        p.Ls = 0.1;
        p.Lr = 0.1;
        p.Lm = 0.09;
        p.normalise_eps = normalise;
        p.eps_norm_floor = 1.0;
        observers::add_flux_mras_observer_to_chain(chain, p, "va", "vb", "ia", "ib", "w", "", "", "", "");
        chain.set_channel("va", 1.0);
        chain.set_channel("ib", 1.0);
        run(chain, Eigen::VectorXd::Zero(1), 1e-4, 2);
        if (normalise)
            EXPECT_EQ(chain.get_channel("w"), 0.0);
        else
            EXPECT_NE(chain.get_channel("w"), 0.0);
    }
    // dt 0: no flux or integral change, but the currents become the previous ones (no derivative kick later).
    BlockChain chain;
    observers::FluxMRASObserverParams p;
    p.Rs = 1;
    p.Ls = 0.1;
    p.Lr = 0.1;
    p.Lm = 0.09;
    observers::add_flux_mras_observer_to_chain(chain, p, "va", "vb", "ia", "ib", "w", "", "", "pa", "");
    chain.set_channel("ia", 5.0);
    chain.observe(0.0, 0.0, Eigen::VectorXd::Zero(1));
    EXPECT_EQ(chain.get_channel("pa"), 0.0);
    chain.observe(0.0, 1e-3, Eigen::VectorXd::Zero(1));
    EXPECT_NEAR(chain.get_channel("pa"), 1e-3 * (-1.0 * 5.0) * (0.1 / 0.09), 1e-15);  // v − Rs·i, no di/dt
}

// Each row gives the gate and current per step, with time stamps k and dt = 1, and the expected
// "on" output after each step.
TEST(Switchgear, ThyristorHoldsWhileGatedAndNeverCarriesReverseCurrent) {
    // Each row feeds (gate, current) per step and expects the output after each step.
    struct Case {
        const char* what;
        double i_holding;
        std::vector<std::pair<double, double>> in;
        std::vector<double> out;
    };
    const Case cases[] = {
        {"gated below the holding current it stays on", 1.0, {{1, 0}, {1, 0.5}, {1, 0.5}, {1, 0.5}}, {1, 1, 1, 1}},
        {"the current alone holds it once the gate drops", 1.0, {{1, 0}, {1, 3}, {0, 3}, {0, 1.5}}, {1, 1, 1, 1}},
        {"gate low and below the holding current: off", 1.0, {{1, 0}, {1, 3}, {0, 3}, {0, 0.9}, {0, 0.9}},
         {1, 1, 1, 0, 0}},
        {"a sampled current stepping across zero turns it off", 0.1, {{1, 0}, {0, 0.5}, {0, -0.5}, {0, 0}},
         {1, 1, 0, 0}},
        {"reverse current turns it off under a high gate, which cannot refire it", 0.0,
         {{1, 0}, {1, 2}, {1, -0.5}, {1, 0}, {1, 0}, {0, 0}, {1, 0}}, {1, 1, 0, 0, 0, 0, 1}},
        {"forward current re-arms a gate held high", 0.0, {{1, 0}, {1, 2}, {1, -1}, {1, 0}, {1, 1e-3}},
         {1, 1, 0, 0, 1}},
        {"reverse bias shown by the current keeps it from firing", 0.0,
         {{1, 0}, {1, 2}, {0, 0}, {1, -1e-3}, {1, -1e-3}, {1, 0}}, {1, 1, 0, 0, 0, 1}},
        {"before it ever conducted no sign counts as reverse", 0.0, {{1, -1e-3}, {1, -1e-3}}, {1, 1}},
        {"gated, then held by the current, then below the holding current", 0.05,
         {{1, 0}, {1, 2}, {0, 5}, {0, 1}, {0, 0.01}, {0, 0}}, {1, 1, 1, 1, 0, 0}},
        {"holding current 0 releases at the zero crossing", 0.0, {{1, 0}, {0, 1e-11}, {0, 5e-13}}, {1, 1, 0}},
        {"a NaN current with the gate low releases", 1.0, {{1, 0}, {0, std::nan("")}}, {1, 0}},
    };
    const Eigen::VectorXd x = Eigen::VectorXd::Zero(1);
    // The current measured either way round gives the same sequence: the forward sign is the one it showed while
    // conducting. After a reset the other orientation is learnt afresh.
    for (const auto& c : cases) {
        BlockChain chain;
        switchgear::add_thyristor_to_chain(chain, InputRef::channel("g"), InputRef::channel("i"), "on", c.i_holding);
        // The same chain runs both orientations with a reset in between, so the second pass also
        // checks that reset forgets the learnt forward sign.
        for (const double orientation : {1.0, -1.0}) {
            std::vector<double> got;
            for (std::size_t k = 0; k < c.in.size(); ++k) {
                chain.set_channel("g", c.in[k].first);
                chain.set_channel("i", orientation * c.in[k].second);
                chain.observe(static_cast<double>(k), 1.0, x);
                got.push_back(chain.get_channel("on"));
            }
            EXPECT_EQ(got, c.out) << c.what << " (orientation " << orientation << ")";
            // After reset, a low gate with no current must read off, whatever the previous pass
            // ended in.
            chain.reset();
            chain.set_channel("g", 0.0);
            chain.observe(99.0, 1.0, x);
            EXPECT_EQ(chain.get_channel("on"), 0.0) << c.what << ": reset";
        }
    }
}

// The gate is bound to node "gate" and the current is a constant 5 A, above the 0.1 A holding
// current.
TEST(Switchgear, ThyristorGateByNodeNameReadsZeroUntilBound) {
    BlockChain by_node;  // gate by node name reads 0 until bound
    switchgear::add_thyristor_to_chain(by_node, InputRef::node("gate"), InputRef::const_value(5.0), "on", 0.1);
    Eigen::VectorXd xs(2);
    xs << 0.0, 1.0;
    by_node.observe(0, 1, xs);
    EXPECT_EQ(by_node.get_channel("on"), 0.0);
    // The binding maps every name to index 1, where the state holds 1, so the gate goes high and
    // the thyristor fires.
    by_node.bind_nodes([](const std::string&) { return 1; });
    by_node.observe(1, 1, xs);
    EXPECT_EQ(by_node.get_channel("on"), 1.0);
}

// 10 A against 1 A²s takes 1 A²s / 100 A² = 10 ms. The time is measured from the first step, so
// starting at −5 ms must give the same 10 ms, to within about 1.5 steps of 1e-5.
TEST(Switchgear, FuseIntegratesOverTimeStampsFromAnyStart) {
    // 10 A against 1 A²s: opens at 10 ms after the first step, also when the run starts before t = 0.
    for (const double t0 : {0.0, -5e-3}) {
        BlockChain chain;
        switchgear::add_fuse_to_chain(chain, InputRef::const_value(10.0), 1.0, "ok", true);
        const Eigen::VectorXd x = Eigen::VectorXd::Zero(1);
        double opened = NAN;
        for (int k = 0; k < 2000 && std::isnan(opened); ++k) {
            chain.observe(t0 + k * 1e-5, 1e-5, x);
            if (chain.get_channel("ok") == 0.0) opened = k * 1e-5;
        }
        EXPECT_NEAR(opened, 10e-3, 1.5e-5) << t0;
    }
    BlockChain chain;
    // 2 A at 4 A² against 3 A²s. The expected sequence matches integration over the gaps between
    // successive stamps, not dt. Stamp 0 adds nothing, 0.25 reaches 1 A²s, the repeated 0.25 adds
    // nothing, 0.5 reaches 2, and 0.75 reaches 3 and opens.
    switchgear::add_fuse_to_chain(chain, InputRef::const_value(2.0), 3.0, "ok", true);
    const Eigen::VectorXd x = Eigen::VectorXd::Zero(1);
    std::vector<double> seq;
    for (const double t : {0.0, 0.25, 0.25, 0.5, 0.75}) {
        chain.observe(t, 0.25, x);
        seq.push_back(chain.get_channel("ok"));
    }
    EXPECT_EQ(seq, (std::vector<double>{1, 1, 1, 1, 0}));  // the repeated stamp adds nothing

    // The final false makes the fuse read open from its first step, even with zero current. After
    // reset it reads closed.
    BlockChain blown;
    switchgear::add_fuse_to_chain(blown, InputRef::const_value(0.0), 1.0, "ok", false);
    blown.observe(0.0, 1, x);
    EXPECT_EQ(blown.get_channel("ok"), 0.0);
    blown.reset();
    blown.observe(1.0, 1, x);
    EXPECT_EQ(blown.get_channel("ok"), 1.0);
}

// The resistive injection reads its current from state index 0: P = I²·R = 4²·0.5 = 8 W. Rows 2
// and 3 receive the negated powers.
TEST(Thermal, InjectionsWriteNegatedPower) {
    BlockChain chain;
    thermal::add_thermal_power_injection_to_chain(chain, InputRef::const_value(0.0), 2, "");
    thermal::add_resistive_power_injection_to_chain(chain, 0.5, InputRef::node_index(0), 3, "P");
    // Neither injection registers a reset hook: they keep no state between steps.
    EXPECT_TRUE(chain.resets.empty());
    Eigen::VectorXd x(1);
    x << 4.0;
    chain.observe(0.0, 1.0, x);
    EXPECT_EQ(chain.b_extra.at(2), -0.0);
    EXPECT_EQ(chain.b_extra.at(3), -8.0);
    EXPECT_EQ(chain.get_channel("P"), 8.0);
    // The empty channel name of the first injection creates no channel, so only "P" exists.
    EXPECT_EQ(chain.ctx.channels.size(), 1u);
}

}  // namespace
