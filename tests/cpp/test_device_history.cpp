/*
 * Tests the refresh wrapper that runs an optional inner refresh and then each device-history
 * family in its chain, the Jacobian stamp scratch that sums into a sparse matrix, and the check of
 * a flat vector's length. A probe family stamps a known entry and records the step length and mode
 * it was handed, so each test can read off what the wrapper cleared, kept and passed on.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include <Eigen/Core>
#include <Eigen/SparseCore>

#include "circuit/builder.hpp"
#include "solvers/device_history.hpp"
#include "solvers/history.hpp"

#include "test_util.hpp"

using Eigen::VectorXd;
using SpMat = Eigen::SparseMatrix<double>;
using solver::DeviceHistory;
using solver::HistorySlot;

namespace {

// A family that stamps one diagonal entry h at (0, 0) and reports the step length it saw.
struct ProbeFamily : DeviceHistory {
    // A value of -1 shows that refresh has not been called yet.
    double seen_h = -1.0;
    int seen_mode = -1;
    HistorySlot slot() const noexcept override { return HistorySlot::Coss; }
    std::size_t size() const noexcept override { return 1; }
    bool stamps(pwl::StoredKind) const noexcept override { return false; }
    void init_from_state(const VectorXd&) override {}
    // Adds h at (0,0) and 1 to F[0] on top of whatever is there, so a matrix left uncleared would
    // show a sum rather than h alone; the 2.5 it returns lets a test see which value the wrapper
    // hands back.
    double refresh(const VectorXd&, SpMat& J, VectorXd& F, double h, int mode) override {
        seen_h = h;
        seen_mode = mode;
        J.coeffRef(0, 0) += h;
        F[0] += 1.0;
        return 2.5;
    }
    void update(const VectorXd&, double, int) override {}
    void save() override {}
    void rollback() override {}
    void to_flat(std::vector<double>&) const override {}
    void from_flat(const std::vector<double>&) override {}
};

}  // namespace

TEST(DeviceHistory, WrapperWithoutInnerClearsThenStampsAtTheCurrentStep) {
    builder::CircuitBuilder b;
    b.add_resistor("R1", "a", "gnd", 1.0);
    ProbeFamily family;
    double h = 1e-6;
    const pwl::NonlinearRefreshFn none;
    const std::vector<solver::DeviceHistory*> chain{&family};
    // The wrapper holds pointers to the inner function, the chain, the step length and the mode,
    // so a later change to h reaches every call.
    const pwl::NonlinearRefreshFn f = solver::ChainedRefresh{&none, &chain, &h, &solver::kModeTrapezoidal};
    SpMat J(2, 2);
    J.coeffRef(1, 1) = 7.0;
    VectorXd F = VectorXd::Constant(2, 3.0);
    const VectorXd x = VectorXd::Zero(2);
    h = 2e-6;  // held by reference: the wrapper sees the run's latest step length
    EXPECT_EQ(f(x, J, F, b.graph(), b.pool()), 2.5);
    EXPECT_EQ(family.seen_h, 2e-6);
    EXPECT_EQ(family.seen_mode, solver::kModeTrapezoidal);
    // With an empty inner, the wrapper zeroes J and F first: the 7 at (1,1) and the 3s are gone,
    // leaving only the family's entry.
    EXPECT_EQ(J.nonZeros(), 1);
    EXPECT_EQ(J.coeff(0, 0), 2e-6);
    EXPECT_EQ(F[0], 1.0);
    EXPECT_EQ(F[1], 0.0);
}

TEST(DeviceHistory, WrapperCallsInnerFirstAndReturnsTheLargerValue) {
    builder::CircuitBuilder b;
    b.add_resistor("R1", "a", "gnd", 1.0);
    ProbeFamily family;
    double h = 1.0;
    std::vector<std::string> order;
    pwl::NonlinearRefreshFn inner = [&](const VectorXd&, SpMat& J, VectorXd& F, const topology::Graph&,
                                        const pwl::DevicePool&) {
        order.push_back("inner");
        J.setZero();
        F.setZero(J.rows());
        J.coeffRef(1, 1) = 4.0;
        return 9.0;
    };
    const std::vector<solver::DeviceHistory*> chain{&family};
    const pwl::NonlinearRefreshFn f = solver::ChainedRefresh{&inner, &chain, &h, &solver::kModeTrapezoidal};
    SpMat J(2, 2);
    VectorXd F = VectorXd::Zero(2);
    // The inner returns 9 and the family 2.5, so the wrapper returns the larger, 9.
    EXPECT_EQ(f(VectorXd::Zero(2), J, F, b.graph(), b.pool()), 9.0);
    ASSERT_EQ(order.size(), 1u);
    EXPECT_EQ(J.coeff(1, 1), 4.0);  // the inner entries survive the family's stamps
    // Here h is 1.0, so the family's stamp of h shows as 1 at (0,0), added after the inner's
    // clear.
    EXPECT_EQ(J.coeff(0, 0), 1.0);
}

TEST(DeviceHistory, JacobianStampsDropGroundAndSumDuplicates) {
    solver::JacobianStamps s;
    SpMat J(2, 2);
    // An index of -1 is ground, so only the diagonal entry (0,0) receives the 2.
    s.add_two_terminal(0, -1, 2.0);
    // A conductance g between nodes 0 and 1 adds +g on both diagonals and -g off the diagonal, so
    // (0,0) sums to 2+1=3.
    s.add_two_terminal(0, 1, 1.0);
    s.add(-1, 1, 5.0);
    s.flush(J);
    EXPECT_EQ(J.coeff(0, 0), 3.0);
    EXPECT_EQ(J.coeff(1, 1), 1.0);
    EXPECT_EQ(J.coeff(0, 1), -1.0);
    EXPECT_EQ(J.coeff(1, 0), -1.0);
    s.add(1, 1, 1.0);
    s.flush(J);  // the scratch was emptied by the first flush
    // flush adds into J rather than overwriting it: (1,1) goes from 1 to 2, while (0,0) stays at
    // 3.
    EXPECT_EQ(J.coeff(1, 1), 2.0);
    EXPECT_EQ(J.coeff(0, 0), 3.0);
}

TEST(DeviceHistory, FlatLengthMessage) {
    // Three devices at two values each need exactly 6 values, so nothing is thrown.
    EXPECT_NO_THROW(solver::check_flat_length(6, 3, 2, "F: expected ", " per device) but got "));
    const std::string msg = test_util::message_of<std::invalid_argument>(
        [] { solver::check_flat_length(5, 3, 2, "F: expected ", " per device) but got ", " — tail"); });
    // The message joins the prefix, the expected 3×2=6, " values (", the per-device 2, the given
    // suffix, the actual 5 and the tail.
    EXPECT_EQ(msg, "F: expected 6 values (2 per device) but got 5 — tail");
}
