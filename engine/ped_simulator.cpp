#include "engine/ped_simulator.hpp"

#include "engine/modal.hpp"

namespace dsed {

std::string nan_inf_message(double t, double h) {
    return fmt::format(
        "PEDSimulator (RK45): step produced NaN/Inf for 3 consecutive iterations at t={:.9g}, h={:.3e}. Common root "
        "causes:\n"
        "  (1) the LTI A matrix for the current switch mask is numerically singular or so ill-conditioned that "
        "A\xC2\xB7x overflows IEEE-754 double precision;\n"
        "  (2) a Python b_extra_fn (e.g. a motor / control observer) returned NaN because it divided by zero or read "
        "uninitialized state;\n"
        "  (3) a switch_fn returned a mask whose extracted state-space dynamics blow up.\n"
        "Workarounds while you investigate: run the circuit with the fixed-step run_transient (more robust on "
        "multi-stage switched topologies; SimulationOptions.enable_newton_lm = True damps rank-deficient "
        "Jacobians), or tighten `dt_max` to force more event samples, or audit your b_extra_fn / switch_fn for "
        "NaN-producing branches.",
        t, h);
}

Eigen::VectorXd project_fast_modes(const Eigen::MatrixXd& A, const Eigen::VectorXd& b, const Eigen::VectorXd& x,
                                   double rate) {
    if (A.rows() == 0 || !(rate > 0.0)) return x;
    return project_fast_modes(build_modal_basis(A), b, x, rate);  // declines defective and ill-conditioned bases
}

Eigen::VectorXd project_fast_modes(const ModalBasis& basis, const Eigen::VectorXd& b, const Eigen::VectorXd& x,
                                   double rate) {
    if (!basis.valid || !(rate > 0.0) || basis.V.rows() != x.size()) return x;
    const Eigen::VectorXcd& lambda = basis.eigenvalues;
    bool any_fast = false;
    for (Eigen::Index j = 0; j < lambda.size(); ++j) any_fast = any_fast || lambda[j].real() < -rate;
    if (!any_fast) return x;
    Eigen::VectorXcd z = basis.V_inv * x.cast<std::complex<double>>();
    Eigen::VectorXcd w = basis.V_inv * b.cast<std::complex<double>>();
    add_constant_state_feed(basis, z, w);
    for (Eigen::Index j = 0; j < lambda.size(); ++j)
        if (lambda[j].real() < -rate) z[j] = -w[j] / lambda[j];
    Eigen::VectorXd out = (basis.V * z).real();
    if (!out.allFinite()) return x;
    return out;
}

}  // namespace dsed
