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
                                   double rate, double rtol, double atol) {
    if (A.rows() == 0 || !(rate > 0.0)) return x;
    // declines defective and ill-conditioned bases
    return project_fast_modes(build_modal_basis(A), b, x, rate, rtol, atol);
}

Eigen::VectorXd project_fast_modes(const ModalBasis& basis, const Eigen::VectorXd& b, const Eigen::VectorXd& x,
                                   double rate, double rtol, double atol, double* used_rate,
                                   const std::vector<bool>* is_cap, const double* kind_scale) {
    if (used_rate) *used_rate = rate;
    if (!basis.valid || !(rate > 0.0) || basis.V.rows() != x.size()) return x;
    const Eigen::VectorXcd& lambda = basis.eigenvalues;
    const Eigen::Index n = lambda.size();
    bool any_fast = false;
    for (Eigen::Index j = 0; j < n; ++j) any_fast = any_fast || lambda[j].real() < -rate;
    if (!any_fast) return x;
    const Eigen::VectorXcd z = basis.V_inv * x.cast<std::complex<double>>();
    Eigen::VectorXcd w = basis.V_inv * b.cast<std::complex<double>>();
    add_constant_state_feed(basis, z, w);
    const Eigen::VectorXcd dz = lambda.cwiseProduct(z) + w;  // modal derivative at x
    const auto kind = [&](Eigen::Index i) {
        return is_cap && static_cast<std::size_t>(i) < is_cap->size() && (*is_cap)[static_cast<std::size_t>(i)] ? 1 : 0;
    };
    const auto project = [&](double r, const Eigen::VectorXcd& jump) {
        if (used_rate) *used_rate = r;
        const Eigen::VectorXd out = (basis.V * (z + jump)).real();
        return out.allFinite() ? out : x;
    };
    Eigen::VectorXcd jump(n), drift(n), first_jump;
    Eigen::VectorXd first;  // the jump of the split at `rate`
    double scale[2] = {0.0, 0.0};  // largest state of each kind (inductor currents, capacitor voltages) around it
    for (double r = rate;;) {
        // The fast modes at this split: those decaying faster than r; slowest of them sets the transient's length.
        double slowest = std::numeric_limits<double>::infinity();
        for (Eigen::Index j = 0; j < n; ++j) {
            const bool fast = lambda[j].real() < -r;
            jump[j] = fast ? -dz[j] / lambda[j] : 0.0;  // quasi-steady value minus z
            drift[j] = fast ? 0.0 : dz[j];
            if (fast) slowest = std::min(slowest, -lambda[j].real());
        }
        if (!std::isfinite(slowest)) break;
        const Eigen::VectorXd moved = (basis.V * jump).real();
        if (!moved.allFinite()) return x;
        if (first.size() == 0) {
            first = moved;
            first_jump = jump;
            if (kind_scale) scale[0] = kind_scale[0], scale[1] = kind_scale[1];
            for (Eigen::Index i = 0; i < n; ++i)
                scale[kind(i)] = std::max({scale[kind(i)], std::abs(x[i]), std::abs(x[i] + moved[i])});
        } else {
            // The faster modes alone move a state further than the whole split: their transient and the slower
            // fast ones' cancel within the latter's decay (charge passed on through a small capacitor), so the
            // state between them is one the circuit only passes through. The split stays at `rate`.
            for (Eigen::Index i = 0; i < n; ++i)
                if (std::abs(moved[i]) > std::abs(first[i]) + kProjectionVisible * scale[kind(i)])
                    return project(rate, first_jump);
        }
        const Eigen::VectorXd slow_rate = (basis.V * drift).real();
        // The jump stands for the fast transient only where the slow modes move the state little meanwhile: one
        // they carry back by a tenth of it within the transient (fast and slow modes a decade apart sharing a
        // capacitor) is a move the circuit does not make. Such a split moves up past its slowest fast mode.
        bool sound = true;
        for (Eigen::Index i = 0; i < n && sound; ++i) {
            const double d = moved[i];
            // A state the jump barely touches does not count: an inductor current that a femtosecond transient
            // moves by its own integral lags by as much whatever its speed, and stays invisible.
            if (!(std::abs(d) > atol + rtol * std::abs(x[i])) || !(std::abs(d) > kProjectionVisible * scale[kind(i)]))
                continue;
            if (d * slow_rate[i] < 0.0 && std::abs(slow_rate[i]) / slowest > kProjectionLag * std::abs(d)) sound = false;
        }
        if (sound) return project(r, jump);
        r = slowest;
    }
    if (used_rate) *used_rate = std::numeric_limits<double>::infinity();
    return x;
}

}  // namespace dsed
