/*
 * Checks run_mna_sweep, which solves the circuit's small-signal MNA system once per frequency and
 * reports, for each one, the value at an output state index produced by a unit injection at an
 * input state index. The sweep helper passes the fixture's graph, parameters and default switch
 * mask, and failure turns a runtime_error into its message. The tests compare the sweep with
 * closed-form RC, RL and coupled-winding answers, and with a dense solve of G_dc + jω·C_split/2.
 * They also cover repeated frequencies, cancellation through the polled continue predicate, and
 * each refusal with its exact wording.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include <Eigen/Dense>
#include <Eigen/Sparse>

#include <fmt/format.h>

#include "numerics/ac_sweep.hpp"
#include "numerics/cancelled.hpp"
#include "numerics/stamps.hpp"

#include "mna_fixture.hpp"
#include "newton_devices.hpp"
#include "test_util.hpp"

using analysis::MnaSweepResult;
using analysis::run_mna_sweep;
using mna_test::BranchKind;
using mna_test::Circuit;
using test_util::message_of;
using cplx = std::complex<double>;

namespace {

constexpr double kPi = 3.141592653589793;
// Imaginary unit, used to form jω = kJ·2πf in the expected values.
const cplx kJ(0.0, 1.0);

// The default-constructed predicate is what every non-cancellation test passes, and those sweeps
// run to completion, so an empty predicate never cancels.
MnaSweepResult sweep(const Circuit& c, const std::vector<double>& freqs, std::int32_t in, std::int32_t out,
                     const analysis::ShouldContinueFn& go = {}) {
    return run_mna_sweep(c.g, c.p, c.mask(), freqs, in, out, go);
}

// Returns the what() text of the runtime_error the sweep throws, so a test can compare the whole
// message.
std::string failure(const Circuit& c, const std::vector<double>& freqs, std::int32_t in, std::int32_t out) {
    return message_of<std::runtime_error>([&] { sweep(c, freqs, in, out); });
}

// V1 (in, gnd) of 1 V, R (in, out), C (out, gnd): input the source row, output node out.
struct RcLowPass {
    // R = 1 kΩ and C = 1 µF give RC = 1 ms, so the corner is 1/(2π·1e-3) ≈ 159.15 Hz.
    static constexpr double R = 1e3, C = 1e-6;
    Circuit c;
    // The constructor fills these in; -1 is also the ground index handed to the fixture's element
    // calls.
    std::int32_t in = -1, out = -1, src_row = -1;
    RcLowPass() {
        in = c.node("in");
        out = c.node("out");
        const auto v = c.vsource(in, -1, 1.0, "V1");
        // The fixture takes a conductance, hence 1/R rather than R.
        c.resistor(in, out, 1.0 / R);
        c.capacitor(out, -1, C);
        // The source's branch variable is an MNA row. A unit injection there drives the source
        // equation, so the sweep's result is the output per volt of source.
        src_row = c.p.branch_var_id_for_source(v, c.g);
    }
    // Frequency where ωRC = 1, which is where H = 1/(1 + j) = 0.5 − 0.5j.
    static double corner() { return 1.0 / (2.0 * kPi * R * C); }
};

}  // namespace

// ---- responses with known answers ------------------------------------------------------------------------------

TEST(AcSweep, RcLowPassIsOneAtDcAndHalfMinusHalfJAtTheCorner) {
    // At DC the capacitor is open, so H = 1. At the corner H = 1/(1 + j). At ten times the corner
    // H = 1/(1 + 10j).
    RcLowPass rc;
    const std::vector<double> f = {0.0, RcLowPass::corner(), 10.0 * RcLowPass::corner()};
    const MnaSweepResult r = sweep(rc.c, f, rc.src_row, rc.out);
    // The result echoes the requested frequencies unchanged and in order.
    EXPECT_EQ(r.freqs, f);
    ASSERT_EQ(r.H.size(), 3u);
    EXPECT_NEAR(std::abs(r.H[0] - cplx(1.0, 0.0)), 0.0, 1e-12);
    EXPECT_NEAR(std::abs(r.H[1] - cplx(0.5, -0.5)), 0.0, 1e-12);
    EXPECT_NEAR(std::abs(r.H[2] - 1.0 / cplx(1.0, 10.0)), 0.0, 1e-12);
}

TEST(AcSweep, SeriesRlCurrentIsOneOverRPlusJOmegaL) {
    // The expected current ignores the source's own 5 V: the unit injection at the source row sets
    // the scale. At f = 0, H = 1/8 = 0.125 A per volt.
    const double R = 8.0, L = 3e-3;
    Circuit c;
    const auto in = c.node("in"), m = c.node("m");
    const auto v = c.vsource(in, -1, 5.0);
    c.resistor(in, m, 1.0 / R);
    const auto l = c.inductor(m, -1, L);
    const std::vector<double> f = {0.0, 10.0, 425.0, 1e4, 1e6};
    const MnaSweepResult r =
        sweep(c, f, c.p.branch_var_id_for_source(v, c.g), c.p.branch_var_id_for_inductor(l, c.g));
    for (std::size_t k = 0; k < f.size(); ++k) {
        const cplx expected = 1.0 / (R + kJ * (2.0 * kPi * f[k]) * L);
        // The relative tolerance has a tiny absolute floor so that a near-zero expected value
        // cannot make the bound zero.
        EXPECT_LT(std::abs(r.H[k] - expected), 1e-12 * std::abs(expected) + 1e-15) << f[k];
    }
}

// Two coupled windings: a source behind R1 drives L1, L2 feeds a load R2. With i1, i2 the winding currents
// (terminal a to b), v_p = jωL1·i1 + jωM·i2 and v_s = jωM·i1 + jωL2·i2.
TEST(AcSweep, CoupledTransformerMatchesTheAnalyticTwoPort) {
    const double R1 = 2.0, R2 = 50.0, L1 = 1e-3, L2 = 4e-3;
    for (const double k : {0.0, 0.5, 0.98, 1.0, 1.7}) {
        Circuit c;
        const auto in = c.node("in"), p = c.node("p"), s = c.node("s");
        const auto v = c.vsource(in, -1, 1.0);
        c.resistor(in, p, 1.0 / R1);
        const auto la = c.inductor(p, -1, L1);
        const auto lb = c.inductor(s, -1, L2);
        c.resistor(s, -1, 1.0 / R2);
        // The coupling is stored by inductor id with both self-inductances and k; the sweep adds
        // the mutual reactance between the two branch rows.
        c.p.add_inductor_coupling(pwl::InductorCoupling{la, lb, L1, L2, k});
        const double M = std::min(k, 1.0) * std::sqrt(L1 * L2);
        const std::vector<double> f = {50.0, 1e3, 2e4, 1e6};
        const MnaSweepResult r = sweep(c, f, c.p.branch_var_id_for_source(v, c.g), s);
        for (std::size_t q = 0; q < f.size(); ++q) {
            const cplx jw = kJ * (2.0 * kPi * f[q]);
            // Secondary: v_s = −R2·i2 → i2 = −jωM·i1 / (R2 + jωL2); primary: 1 = R1·i1 + jωL1·i1 + jωM·i2.
            const cplx i2_per_i1 = -jw * M / (R2 + jw * L2);
            // Substituting i2 = i2_per_i1·i1 into the primary loop equation (with 1 V driving)
            // leaves one unknown.
            const cplx i1 = 1.0 / (R1 + jw * L1 + jw * M * i2_per_i1);
            // The load current flows out of node s, so v_s = −R2·i2.
            const cplx vs = -R2 * i2_per_i1 * i1;
            EXPECT_LT(std::abs(r.H[q] - vs), 1e-10 * std::abs(vs) + 1e-14) << "k=" << k << " f=" << f[q];
        }
    }
}

// The reactive matrix against the split's (which holds twice the mass for the trapezoidal companion), and the
// sweep against a dense solve of G_dc + jω·C_split/2 on a circuit mixing every linear kind and a switch.
TEST(AcSweep, AgreesWithADenseSolveOfAnIndependentAssembly) {
    Circuit c;
    std::vector<std::int32_t> n;
    // Seven unnamed nodes; the sweep's state holds these plus one branch row per source and
    // inductor.
    for (int i = 0; i < 7; ++i) n.push_back(c.node());
    const auto v = c.vsource(n[0], -1, 1.0);
    c.resistor(n[0], n[1], 0.5);
    const auto l1 = c.inductor(n[1], n[2], 2e-3);
    c.capacitor(n[2], -1, 1e-6);
    c.capacitor(n[2], n[3], 3e-7);  // floating
    c.resistor(n[3], -1, 0.01);
    const auto l2 = c.inductor(n[4], -1, 5e-3);
    c.p.add_inductor_coupling(pwl::InductorCoupling{l1, l2, 2e-3, 5e-3, 0.6});
    c.resistor(n[4], n[5], 0.1);
    c.sw(n[5], -1, 100.0, 1e-9);
    c.vcvs(n[3], -1, n[6], -1, 2.5);
    c.capacitor(n[6], n[5], 2e-6);
    c.resistor(n[6], -1, 1e-3);
    // Bits 0 and 1 toggle the single switch, so the comparison covers both of its states.
    for (const std::uint64_t bits : {0u, 1u}) {
        const auto mask = c.mask(bits);
        // The dense reference uses the transient assembly routines, which are independent of the
        // sweep's own assembly.
        pwl::SpMat G_dc, G_split, C_split;
        Eigen::VectorXd b;
        pwl::assemble_dc_mna(c.g, c.p, mask, G_dc, b, 0.0, 0.0, 1.0);
        pwl::assemble_split(c.g, c.p, mask, G_split, C_split, b);
        const Eigen::MatrixXcd C = Eigen::MatrixXcd(analysis::assemble_reactive_matrix(c.g, c.p));
        // The split's C holds twice the reactive mass for the trapezoidal companion, so halving it
        // must reproduce the sweep's reactive matrix to within 1e-18.
        EXPECT_LT((C - 0.5 * Eigen::MatrixXd(C_split).cast<cplx>()).cwiseAbs().maxCoeff(), 1e-18);
        std::vector<double> f;
        // 41 frequencies, five per decade, from 10^0 = 1 Hz up to 10^8 Hz.
        for (int q = 0; q <= 40; ++q) f.push_back(std::pow(10.0, 0.2 * q));
        const std::int32_t in = c.p.branch_var_id_for_source(v, c.g);
        // One output is a node voltage and the other is the coupled inductor's branch current, so
        // both kinds of state index are checked.
        for (const std::int32_t out : {n[6], c.p.branch_var_id_for_inductor(l2, c.g)}) {
            const MnaSweepResult r = run_mna_sweep(c.g, c.p, mask, f, in, out, {});
            for (std::size_t q = 0; q < f.size(); ++q) {
                const Eigen::MatrixXcd Y = Eigen::MatrixXd(G_dc).cast<cplx>() +
                                           kJ * (2.0 * kPi * f[q]) * 0.5 * Eigen::MatrixXd(C_split).cast<cplx>();
                Eigen::VectorXcd u = Eigen::VectorXcd::Zero(Y.rows());
                // A unit vector at the input row; solving Y·x = u and taking x[out] is the
                // transfer the sweep is expected to return.
                u[in] = 1.0;
                const cplx expected = Y.fullPivLu().solve(u)[out];
                // The tolerance is looser than in the analytic tests because two different solvers
                // and assemblies are being compared across eight decades.
                EXPECT_LT(std::abs(r.H[q] - expected), 1e-9 * std::abs(expected) + 1e-15)
                    << "mask " << bits << " f=" << f[q] << " out " << out;
            }
        }
    }
}

TEST(AcSweep, RepeatedFrequencyGivesEqualEntriesAndACurrentInputInjectsIntoANode) {
    RcLowPass rc;
    const double f0 = RcLowPass::corner();
    // f0 appears at positions 0 and 2. Input and output are both node out, so the result is the
    // driving-point impedance seen at that node.
    const MnaSweepResult r = sweep(rc.c, {f0, 3.0 * f0, f0}, rc.out, rc.out);
    // Exact equality: the same frequency must give a bit-identical result even after a different
    // frequency has come in between.
    EXPECT_EQ(r.H[0], r.H[2]);
    // 1 A into node out sees R ∥ C (the source holds node in at 0).
    const cplx z = 1.0 / (1.0 / RcLowPass::R + kJ * (2.0 * kPi * f0) * RcLowPass::C);
    // At the corner, R ∥ C has |z| = R/√2 ≈ 707 Ω.
    EXPECT_LT(std::abs(r.H[0] - z), 1e-12 * std::abs(z));
}

// ---- cancellation ------------------------------------------------------------------------------------------------

TEST(AcSweep, CancellationStopsBeforeTheFrequencyAndReturnsNothing) {
    RcLowPass rc;
    const std::vector<double> f = {1.0, 2.0, 3.0, 4.0};
    // The predicate returns true for its first stop_at calls and false after that, so the sweep
    // stops at frequency stop_at. For stop_at = 0 it stops before any solve; for stop_at = 2 it
    // stops after two.
    for (const int stop_at : {0, 2}) {
        int calls = 0;
        const analysis::ShouldContinueFn go = [&] { return calls++ < stop_at; };
        try {
            sweep(rc.c, f, rc.src_row, rc.out, go);
            ADD_FAILURE() << "no cancellation";
        } catch (const analysis::Cancelled& e) {
            EXPECT_EQ(e.name, "run_mna_sweep");
            // The progress index is the index of the frequency that was refused, not the number of
            // frequencies completed.
            EXPECT_EQ(e.progress_index, stop_at);
            EXPECT_EQ(std::string(e.what()), "analysis 'run_mna_sweep' cancelled at progress index " +
                                                 std::to_string(stop_at));
        }
        EXPECT_EQ(calls, stop_at + 1);
    }
    // A negative progress index drops the "at progress index" clause from the message.
    EXPECT_EQ(std::string(analysis::Cancelled("x", -1).what()), "analysis 'x' cancelled");
}

TEST(AcSweep, EmptyFrequencyListReturnsEmptyWithoutPolling) {
    RcLowPass rc;
    bool polled = false;
    // The predicate would cancel on its first call; the empty result proves that it is never
    // called when there are no frequencies.
    const MnaSweepResult r = sweep(rc.c, {}, rc.src_row, rc.out, [&] { return polled = true, false; });
    EXPECT_TRUE(r.freqs.empty());
    EXPECT_TRUE(r.H.empty());
    EXPECT_FALSE(polled);
    // The index checks still run first.
    EXPECT_EQ(failure(rc.c, {}, 3, 0),
              "run_mna_sweep: input/output index out of range: input_state_idx is 3, outside [0, 3) (the circuit's "
              "MNA state)");
}

// ---- refusals ----------------------------------------------------------------------------------------------------

TEST(AcSweep, RefusesBadIndicesEmptyCircuitsAndSingularFrequencies) {
    RcLowPass rc;
    // The state size of RcLowPass: nodes in and out plus the source branch.
    const std::int32_t n = 3;
    for (const auto& [in, out] : std::vector<std::pair<std::int32_t, std::int32_t>>{{n, 0}, {-1, 0}, {0, n}, {0, -1}}) {
        // The input is checked before the output. Only the first two pairs name input_state_idx;
        // the last two have a valid input and name output_node_idx.
        const bool input_bad = in < 0 || in >= n;
        EXPECT_EQ(failure(rc.c, {1.0}, in, out),
                  fmt::format("run_mna_sweep: input/output index out of range: {} is {}, outside [0, 3) (the "
                              "circuit's MNA state)",
                              input_bad ? "input_state_idx" : "output_node_idx", input_bad ? in : out));
    }

    Circuit empty;
    // With a zero-size system, the emptiness refusal comes in place of an index refusal for 0, 0.
    EXPECT_EQ(failure(empty, {1.0}, 0, 0), "run_mna_sweep: empty MNA matrix");

    // Node b's only element is a capacitor: singular at DC only. The second sweep reaches DC after a regular
    // frequency on the same factorisation.
    Circuit c;
    const auto in = c.node(), a = c.node(), b = c.node();
    c.vsource(in, -1, 1.0);
    c.resistor(in, a, 1.0);
    c.capacitor(a, b, 1e-6);
    EXPECT_EQ(failure(c, {0.0, 1.0}, 3, a),
              "run_mna_sweep: complex numeric factorisation (Tarvex) failed at f=0 — matrix is numerically "
              "singular");
    // The failure is reported at f=0 whichever order the frequencies come in, including after a
    // successful solve at 1 Hz.
    EXPECT_EQ(failure(c, {1.0, 0.0}, 3, a),
              "run_mna_sweep: complex numeric factorisation (Tarvex) failed at f=0 — matrix is numerically "
              "singular");
    // Without DC in the list the same circuit sweeps without error, even with b as output.
    EXPECT_NO_THROW(sweep(c, {1.0, 1e3}, 3, b));
}

TEST(AcSweep, RefusesNonFiniteFrequenciesAndMasksOfAnotherWidth) {
    RcLowPass rc;
    // NaN and both infinities at position 1 are refused after the finite 1.0 at position 0. The
    // message names freqs[1] and is checked by prefix only.
    for (const double bad : {std::nan(""), HUGE_VAL, -HUGE_VAL}) {
        const std::string msg =
            message_of<std::invalid_argument>([&] { sweep(rc.c, {1.0, bad}, rc.src_row, rc.out); });
        EXPECT_EQ(msg.rfind("run_mna_sweep: freqs[1] is ", 0), 0u) << msg;
    }
    const std::string msg = message_of<std::invalid_argument>(
        [&] { run_mna_sweep(rc.c.g, rc.c.p, topology::SwitchStateMask(2), {1.0}, rc.src_row, rc.out, {}); });
    EXPECT_EQ(msg, "run_mna_sweep: mask width 2 does not match the circuit's switch count 0");
}

// Devices whose reactance only their Newton refresh knows would be a short or an open at every frequency.
TEST(AcSweep, RefusesDevicesWithoutAReactiveModel) {
    // Each case adds one device whose reactance is known only to its Newton refresh; the sweep
    // must refuse it by branch id and noun instead of treating it as a short or an open.
    for (const newton_devices::Case& cs : newton_devices::kReactive) {
        Circuit c;
        const auto a = c.node();
        c.resistor(a, -1, 1.0);
        // The returned branch id is the number the message is expected to quote.
        const auto id = cs.add(c, a);
        EXPECT_EQ(failure(c, {1.0}, a, a).rfind("run_mna_sweep: X (branch #" + std::to_string(id) + ") is a " +
                                                    cs.noun + ", whose reactance the small-signal sweep has no model",
                                                0),
                  0u)
            << failure(c, {1.0}, a, a);
    }
    // A smooth diode is absent from the linearisation (open at zero bias) and is accepted.
    Circuit c;
    const auto a = c.node();
    // The fixture takes conductance, so 2 S is 0.5 Ω.
    c.resistor(a, -1, 2.0);  // 2 S
    newton_devices::smooth_diode(c, a);
    // With the diode open, the impedance at a is 1/2 S = 0.5 Ω, purely real at 1 Hz.
    EXPECT_NEAR(std::abs(sweep(c, {1.0}, a, a).H[0] - cplx(0.5, 0.0)), 0.0, 1e-12);
}
